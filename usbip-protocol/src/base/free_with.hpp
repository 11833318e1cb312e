// A deleter that hands a pointer to a C library's own release function, for std::unique_ptr over
// OpenSSL, curl and the like: std::unique_ptr<EVP_MD_CTX, FreeWith<EVP_MD_CTX_free>>.
#pragma once

namespace tarvellon {

template <auto Release>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    Release(p);
  }
};

}  // namespace tarvellon
