#pragma once
// A map from a type to one value of that type, carried by requests and responses
// (the router kind, the correlation id, the authenticated principal, an error copy, ...).
// Copying the map copies the values.
//
// Small values (up to inline_size bytes, moved without throwing) live in the map's own slots,
// larger ones on the heap: a request's few small extensions cost one allocation together.
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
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
        s.template replace<T>(std::move(value));
        return;
      }
    }
    if (slots_.capacity() == 0) slots_.reserve(4);
    slots_.emplace_back(key_of<T>(), std::move(value));
  }

  template <class T>
  T* get() {
    for (auto& s : slots_)
      if (s.key == key_of<T>()) return s.template value<T>();
    return nullptr;
  }
  template <class T>
  const T* get() const {
    for (const auto& s : slots_)
      if (s.key == key_of<T>()) return s.template value<T>();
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
  static constexpr std::size_t inline_size = 48;
  template <class T>
  static constexpr bool fits = sizeof(T) <= inline_size && alignof(T) <= alignof(std::max_align_t) &&
                               std::is_nothrow_move_constructible_v<T>;

  // Where a slot keeps its value: in place (`fits`), or a pointer in place that owns it.
  template <class T>
  using Stored = std::conditional_t<fits<T>, T, T*>;
  template <class T>
  static Stored<T>* stored(void* at) {
    return std::launder(static_cast<Stored<T>*>(at));
  }
  template <class T>
  static const Stored<T>* stored(const void* at) {
    return std::launder(static_cast<const Stored<T>*>(at));
  }
  template <class T, class V>
  static void store(void* at, V&& v) {
    if constexpr (fits<T>) ::new (at) T(std::forward<V>(v));
    else ::new (at) T*(new T(std::forward<V>(v)));
  }

  struct Ops {
    void (*destroy)(void* at) noexcept;
    void (*copy)(void* to, const void* from);
    void (*move)(void* to, void* from) noexcept;  // leaves `from` to be destroyed
  };
  template <class T>
  static const Ops* ops_of() {
    static constexpr Ops ops{
        [](void* at) noexcept {
          if constexpr (fits<T>) stored<T>(at)->~T();
          else delete *stored<T>(at);
        },
        [](void* to, const void* from) {
          if constexpr (fits<T>) store<T>(to, *stored<T>(from));
          else store<T>(to, **stored<T>(from));
        },
        [](void* to, void* from) noexcept {
          if constexpr (fits<T>) ::new (to) T(std::move(*stored<T>(from)));
          else ::new (to) T*(std::exchange(*stored<T>(from), nullptr));
        }};
    return &ops;
  }

  struct Slot {
    template <class T>
    Slot(const void* k, T&& v) : key(k), ops(ops_of<std::decay_t<T>>()) {
      store<std::decay_t<T>>(data, std::forward<T>(v));
    }
    Slot(const Slot& other) : key(other.key), ops(other.ops) { ops->copy(data, other.data); }
    Slot(Slot&& other) noexcept : key(other.key), ops(other.ops) { ops->move(data, other.data); }
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&& other) noexcept {  // for erase: drop this value, take the other's
      if (this != &other) {
        ops->destroy(data);
        key = other.key;
        ops = other.ops;
        ops->move(data, other.data);
      }
      return *this;
    }
    ~Slot() { ops->destroy(data); }

    template <class T>
    T* value() {
      if constexpr (fits<T>) return stored<T>(data);
      else return *stored<T>(data);
    }
    template <class T>
    const T* value() const {
      if constexpr (fits<T>) return stored<T>(data);
      else return *stored<T>(data);
    }
    template <class T>
    void replace(T&& v) {
      if constexpr (fits<T>) {
        ops->destroy(data);
        ::new (data) T(std::move(v));  // cannot throw
      } else {
        auto fresh = std::make_unique<T>(std::move(v));
        ops->destroy(data);
        ::new (data) T*(fresh.release());
      }
    }

    const void* key;
    const Ops* ops;
    alignas(std::max_align_t) unsigned char data[inline_size];
  };

  template <class T>
  static const void* key_of() {
    static const char key = 0;
    return &key;
  }
  void copy_from(const Extensions& other) {
    slots_.reserve(other.slots_.size());
    for (const auto& s : other.slots_) slots_.push_back(s);
  }

  std::vector<Slot> slots_;
};

}  // namespace http
