#pragma once
// A map from a type to one value of that type, carried by requests and responses
// (the router kind, the correlation id, the authenticated principal, an error copy, ...).
// Copying the map copies the values.
#include <memory>
#include <utility>
#include <vector>

namespace http {

class Extensions {
 public:
  Extensions() = default;
  Extensions(const Extensions& other) { copy_from(other); }
  Extensions& operator=(const Extensions& other) {
    if (this != &other) {
      slots_.clear();
      copy_from(other);
    }
    return *this;
  }
  Extensions(Extensions&&) noexcept = default;
  Extensions& operator=(Extensions&&) noexcept = default;

  // Stores `value`, replacing an earlier value of the same type.
  template <class T>
  void insert(T value) {
    for (auto& s : slots_) {
      if (s.key == key_of<T>()) {
        s.value = std::make_unique<Holder<T>>(std::move(value));
        return;
      }
    }
    slots_.push_back(Slot{key_of<T>(), std::make_unique<Holder<T>>(std::move(value))});
  }

  template <class T>
  T* get() {
    for (auto& s : slots_)
      if (s.key == key_of<T>()) return &static_cast<Holder<T>*>(s.value.get())->value;
    return nullptr;
  }
  template <class T>
  const T* get() const {
    for (const auto& s : slots_)
      if (s.key == key_of<T>()) return &static_cast<const Holder<T>*>(s.value.get())->value;
    return nullptr;
  }
  template <class T>
  bool contains() const {
    return get<T>() != nullptr;
  }
  template <class T>
  void remove() {
    std::erase_if(slots_, [](const Slot& s) { return s.key == key_of<T>(); });
  }
  bool empty() const { return slots_.empty(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual std::unique_ptr<Base> clone() const = 0;
  };
  template <class T>
  struct Holder final : Base {
    explicit Holder(T v) : value(std::move(v)) {}
    std::unique_ptr<Base> clone() const override { return std::make_unique<Holder<T>>(value); }
    T value;
  };
  struct Slot {
    const void* key;
    std::unique_ptr<Base> value;
  };
  template <class T>
  static const void* key_of() {
    static const char key = 0;
    return &key;
  }
  void copy_from(const Extensions& other) {
    slots_.reserve(other.slots_.size());
    for (const auto& s : other.slots_) slots_.push_back(Slot{s.key, s.value->clone()});
  }

  std::vector<Slot> slots_;
};

}  // namespace http
