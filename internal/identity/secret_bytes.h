// Storage for private key material that is wiped (sodium_memzero) whenever it is released:
// on destruction, before reuse and when a buffer moves to a larger allocation. Nothing
// here is printable or comparable, so a key cannot slip into a log line by accident.
#pragma once

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace dovevav::identity {

// A fixed-size secret, e.g. a 32-byte scalar or a 64-byte Ed25519 private key.
template <size_t N>
class SecretBytes {
 public:
  SecretBytes() { bytes_.fill(0); }
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes& operator=(const SecretBytes& other) {
    bytes_ = other.bytes_;
    return *this;
  }
  ~SecretBytes() { sodium_memzero(bytes_.data(), N); }

  static constexpr size_t size() { return N; }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }

 private:
  std::array<uint8_t, N> bytes_;
};

// A growable byte buffer for secret-bearing text (PEM files, base64 key files). Growth
// copies into a new allocation and wipes the old one; the buffer is wiped when destroyed.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(size_t capacity) { Reserve(capacity); }
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  SecretBuffer(SecretBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  SecretBuffer& operator=(SecretBuffer&& other) noexcept {
    if (this != &other) {
      Release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ~SecretBuffer() { Release(); }

  // Makes room for at least `capacity` bytes, keeping the content.
  void Reserve(size_t capacity) {
    if (capacity <= capacity_) return;
    auto* fresh = new uint8_t[capacity];
    if (size_ > 0) std::copy(data_, data_ + size_, fresh);
    Release(/*keep_size=*/true);
    data_ = fresh;
    capacity_ = capacity;
  }
  void Append(const void* bytes, size_t n) {
    if (size_ + n > capacity_) Reserve(std::max(capacity_ * 2, size_ + n));
    if (n > 0) std::copy_n(static_cast<const uint8_t*>(bytes), n, data_ + size_);
    size_ += n;
  }
  void Append(std::string_view s) { Append(s.data(), s.size()); }
  // Sets the length to `n` (at most the capacity); bytes beyond it are wiped.
  void Resize(size_t n) {
    if (n > capacity_) Reserve(n);
    if (n < size_) sodium_memzero(data_ + n, size_ - n);
    size_ = n;
  }

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  std::string_view view() const {
    return std::string_view(reinterpret_cast<const char*>(data_), size_);
  }

 private:
  void Release(bool keep_size = false) {
    if (data_ != nullptr) {
      sodium_memzero(data_, capacity_);
      delete[] data_;
    }
    data_ = nullptr;
    capacity_ = 0;
    if (!keep_size) size_ = 0;
  }

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace dovevav::identity
