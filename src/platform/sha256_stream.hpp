// SHA-256 over data that arrives in pieces (OpenSSL EVP); one object per thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace corvesta::digest {

class Sha256Stream {
  public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(Sha256Stream&&) noexcept;
    Sha256Stream& operator=(Sha256Stream&&) noexcept;

    void update(std::string_view bytes);
    // The digest as 64 lower-case hexadecimal digits; the stream starts over afterwards.
    std::string hex();

  private:
    struct Impl;
    std::unique_ptr<Impl> p_;
};

// The digest of a whole text.
std::string sha256_hex(std::string_view bytes);

}  // namespace corvesta::digest
