// Reading a command's arguments by their camelCase keys; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/json_record.hpp"

namespace corvesta {

// Wraps one call's json arguments. The typed getters pick a reader and hand it to required or
// optional, which do the lookup, the null handling and the error text. Neither the json nor the
// command name is copied, so both must outlive this object.
class Args {
  public:
    Args(const json& args, std::string_view command) : a_(args), cmd_(command) {}

    const json& raw() const { return a_; }
    std::string_view command() const { return cmd_; }

    Result<std::string> text(std::string_view key) const {
        return required(key, jsonx::read_value<std::string>);
    }
    Result<std::optional<std::string>> opt_text(std::string_view key) const {
        return optional(key, jsonx::read_value<std::string>);
    }
    Result<bool> boolean(std::string_view key) const { return required(key, jsonx::read_value<bool>); }

    template <class T>
    Result<T> integer(std::string_view key) const {
        return required(key, jsonx::read_value<T>);
    }
    template <class T>
    Result<std::optional<T>> opt_integer(std::string_view key) const {
        return optional(key, jsonx::read_value<T>);
    }

    Result<std::vector<std::string>> text_list(std::string_view key) const {
        return required(key, jsonx::read_value<std::vector<std::string>>);
    }

    // A record read by its own reader: reader(const json&) -> Result<T>.
    template <class Reader>
    auto record(std::string_view key, Reader&& reader) const {
        return required(key, std::forward<Reader>(reader));
    }
    template <class Reader>
    auto opt_record(std::string_view key, Reader&& reader) const {
        return optional(key, std::forward<Reader>(reader));
    }

  private:
    // An absent key and a value the reader rejects give different errors, both naming the command
    // and the key. A null counts as present here: it goes to the reader, which decides.
    template <class F>
    auto required(std::string_view key, F&& read) const -> decltype(read(std::declval<const json&>())) {
        const json* v = find(key);
        if (!v) return fail(fmt::format("command {} missing required key {}", cmd_, key));
        auto r = read(*v);
        if (!r) return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, cmd_, r.error()));
        return r;
    }
    // Absent and null both succeed with an empty optional, so {"a": null} and {} read alike for
    // "a". Any other value goes to the reader, and its rejection is an error just as in required,
    // not an empty answer.
    template <class F>
    auto optional(std::string_view key, F&& read) const
        -> Result<std::optional<typename decltype(read(std::declval<const json&>()))::value_type>> {
        using T = typename decltype(read(std::declval<const json&>()))::value_type;
        const json* v = find(key);
        if (!v || v->is_null()) return std::optional<T>{};
        auto r = read(*v);
        if (!r) return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, cmd_, r.error()));
        return std::optional<T>(std::move(*r));
    }
    // Arguments that are not a json object count as having no keys, so a lookup simply misses. The
    // pointer leads into the caller's json.
    const json* find(std::string_view key) const {
        if (!a_.is_object()) return nullptr;
        auto it = a_.find(key);
        return it == a_.end() ? nullptr : &*it;
    }

    const json& a_;
    std::string_view cmd_;
};

}  // namespace corvesta
