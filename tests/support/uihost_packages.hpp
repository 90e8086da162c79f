// Menu-engine packages made by a test: reproducible tar.gz archives written with libarchive,
// manifests and an Ed25519 key pair of the test's own; test thread.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/independent_sha256.hpp"

namespace corvesta::test {

inline std::string base64(std::string_view data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// An Ed25519 key pair made for one test.
class SigningKey {
  public:
    SigningKey() {
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(c);
        EVP_PKEY_keygen(c, &key_);
        EVP_PKEY_CTX_free(c);
    }
    ~SigningKey() { EVP_PKEY_free(key_); }
    SigningKey(const SigningKey&) = delete;

    std::string public_hex() const {
        unsigned char pub[32];
        size_t len = sizeof pub;
        EVP_PKEY_get_raw_public_key(key_, pub, &len);
        std::string out;
        for (size_t i = 0; i < len; ++i) out += fmt::format("{:02x}", pub[i]);
        return out;
    }
    std::string sign_b64(std::string_view msg) const {
        EVP_MD_CTX* c = EVP_MD_CTX_new();
        EVP_DigestSignInit(c, nullptr, nullptr, nullptr, key_);
        unsigned char sig[64];
        size_t len = sizeof sig;
        EVP_DigestSign(c, sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
        EVP_MD_CTX_free(c);
        return base64(std::string_view(reinterpret_cast<char*>(sig), len));
    }

  private:
    EVP_PKEY* key_ = nullptr;
};

// One archive entry as the test wants it written.
struct TarItem {
    TarItem(std::string p, char t = '0', std::string d = "", unsigned m = 0644, std::string l = "")
        : path(std::move(p)), type(t), data(std::move(d)), mode(m), link(std::move(l)) {}
    std::string path;
    char type = '0';  // '0' file, '5' folder, '2' symlink, '1' hard link, '3' char device, '6' fifo
    std::string data;
    unsigned mode = 0644;
    std::string link;  // symlink target or hard-link name
    int64_t uid = 0, gid = 0;
    std::string uname, gname;
    int64_t mtime = 315532800;
    std::vector<std::pair<std::string, std::string>> xattrs;
};

enum class TarForm { Ustar, Pax, Gnu };

// Starts an archive writer whose bytes are appended to `out`, with no padding after the last block.
inline void open_in_memory(struct archive* a, std::string& out) {
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open(
        a, &out, nullptr,
        [](struct archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
            static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
            return static_cast<la_ssize_t>(n);
        },
        nullptr);
}

// A tar archive in memory in that form, with no record padding; gzipped (without name and time)
// when asked, else the bare tar blocks.
inline std::string make_tar(const std::vector<TarItem>& items, TarForm form, bool gzip) {
    std::string out;
    struct archive* a = archive_write_new();
    if (form == TarForm::Ustar)
        archive_write_set_format_ustar(a);
    else if (form == TarForm::Pax)
        archive_write_set_format_pax_restricted(a);
    else
        archive_write_set_format_gnutar(a);
    if (gzip) {
        archive_write_add_filter_gzip(a);
        archive_write_set_filter_option(a, "gzip", "timestamp", nullptr);
    }
    open_in_memory(a, out);
    for (const auto& it : items) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, it.path.c_str());
        archive_entry_set_uid(e, it.uid);
        archive_entry_set_gid(e, it.gid);
        if (!it.uname.empty()) archive_entry_set_uname(e, it.uname.c_str());
        if (!it.gname.empty()) archive_entry_set_gname(e, it.gname.c_str());
        archive_entry_set_mtime(e, it.mtime, 0);
        for (const auto& [k, v] : it.xattrs) archive_entry_xattr_add_entry(e, k.c_str(), v.data(), v.size());
        switch (it.type) {
            case '5':
                archive_entry_set_filetype(e, AE_IFDIR);
                break;
            case '2':
                archive_entry_set_filetype(e, AE_IFLNK);
                archive_entry_set_symlink(e, it.link.c_str());
                break;
            case '1':
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_hardlink(e, it.link.c_str());
                break;
            case '3':
                archive_entry_set_filetype(e, AE_IFCHR);
                archive_entry_set_rdev(e, 0x0103);
                break;
            case '6':
                archive_entry_set_filetype(e, AE_IFIFO);
                break;
            default:
                archive_entry_set_filetype(e, AE_IFREG);
        }
        archive_entry_set_perm(e, it.mode);
        if (it.type == '0') archive_entry_set_size(e, static_cast<la_int64_t>(it.data.size()));
        archive_write_header(a, e);
        if (it.type == '0' && !it.data.empty()) archive_write_data(a, it.data.data(), it.data.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// A tar.gz in memory as packages are written: PAX where a name needs it.
inline std::string make_tar_gz(const std::vector<TarItem>& items) {
    return make_tar(items, TarForm::Pax, true);
}

// Bytes as one gzip member (no name, no time), for tar blocks a test has changed by hand.
inline std::string gzip_bytes(std::string_view data) {
    std::string out;
    struct archive* a = archive_write_new();
    archive_write_set_format_raw(a);
    archive_write_add_filter_gzip(a);
    archive_write_set_filter_option(a, "gzip", "timestamp", nullptr);
    open_in_memory(a, out);
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, "data");
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

struct PkgFile {
    std::string path;
    std::string data;
    std::string mode = "0644";
};
struct PkgLink {
    std::string path, target;
};

// A package: its files and links below topDir, the archive entries that make it and its manifest.
struct Package {
    std::string top = "uihost-rt";
    std::string exe = "bin/host";
    std::vector<PkgFile> files = {
        {"bin/host", "#!/bin/sh\necho host\n", "0755"},
        {"lib/libcef.so.1", std::string(3000, 'c'), "0644"},
        {"res/a.dat", "data a", "0644"},
    };
    std::vector<PkgLink> links = {{"lib/libcef.so", "libcef.so.1"}};
    std::string archive_name = "uihost-linux.tar.gz";
    std::string os = "linux-x64";
    std::string cef = "120.1.0";

    // The reproducible entry list: sorted by path, folders first as ancestors.
    std::vector<TarItem> entries() const {
        std::vector<TarItem> out;
        std::vector<std::string> dirs;
        auto add_dirs = [&](const std::string& p) {
            for (size_t pos = p.find('/'); pos != std::string::npos; pos = p.find('/', pos + 1))
                dirs.push_back(p.substr(0, pos));
        };
        for (const auto& f : files) add_dirs(f.path);
        for (const auto& l : links) add_dirs(l.path);
        std::sort(dirs.begin(), dirs.end());
        dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
        out.push_back(TarItem{top, '5', "", 0755});
        for (const auto& d : dirs) out.push_back(TarItem{top + "/" + d, '5', "", 0755});
        for (const auto& f : files)
            out.push_back(TarItem{top + "/" + f.path, '0', f.data, f.mode == "0755" ? 0755u : 0644u});
        for (const auto& l : links) out.push_back(TarItem{top + "/" + l.path, '2', "", 0755, l.target});
        std::sort(out.begin(), out.end(), [](const TarItem& a, const TarItem& b) { return a.path < b.path; });
        return out;
    }

    std::string archive() const { return make_tar_gz(entries()); }

    nlohmann::ordered_json manifest(const std::string& archive_bytes) const {
        nlohmann::ordered_json m;
        m["format"] = 1;
        m["protocol"] = 1;
        m["os"] = os;
        m["cef"] = cef;
        m["topDir"] = top;
        m["exe"] = exe;
        auto fs = nlohmann::ordered_json::array();
        auto sorted = files;
        std::sort(sorted.begin(), sorted.end(),
                  [](const PkgFile& a, const PkgFile& b) { return a.path < b.path; });
        for (const auto& f : sorted)
            fs.push_back({{"path", f.path},
                          {"size", f.data.size()},
                          {"sha256", sha256_hex(f.data)},
                          {"mode", f.mode}});
        m["files"] = fs;
        auto ls = nlohmann::ordered_json::array();
        for (const auto& l : links) ls.push_back({{"path", l.path}, {"target", l.target}});
        m["links"] = ls;
        m["archive"] = {
            {"name", archive_name}, {"size", archive_bytes.size()}, {"sha256", sha256_hex(archive_bytes)}};
        return m;
    }
};

// Holds an exclusive file lock from a separate process (util-linux flock) until destroyed.
class OtherProcessLock {
  public:
    explicit OtherProcessLock(const std::string& lock) {
        int ready[2];
        if (::pipe(ready) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            // A group of its own, so the end takes the shell's sleep too: a child left behind
            // keeps the test runner's output pipe open until it exits.
            ::setpgid(0, 0);
            ::close(ready[0]);
            ::dup2(ready[1], 1);
            ::execl("/usr/bin/flock", "flock", "-x", lock.c_str(), "sh", "-c", "echo locked; exec sleep 120",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::setpgid(pid_, pid_);  // also here: whichever of the two runs first makes the group
        ::close(ready[1]);
        char buf[16];
        [[maybe_unused]] auto n = ::read(ready[0], buf, sizeof buf);  // "locked" once it holds the lock
        ::close(ready[0]);
    }
    ~OtherProcessLock() {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    OtherProcessLock(const OtherProcessLock&) = delete;

  private:
    pid_t pid_ = -1;
};

}  // namespace corvesta::test
