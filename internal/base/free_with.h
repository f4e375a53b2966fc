// FreeWith<f>: the std::unique_ptr deleter that hands a C library's object back to the
// library's own release function, so that each owner is one alias instead of a deleter
// struct of its own:
//
//   using BioPtr = std::unique_ptr<BIO, base::FreeWith<BIO_free>>;
//
// Thread-safety: stateless.
#pragma once

namespace dovevav::base {

template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

}  // namespace dovevav::base
