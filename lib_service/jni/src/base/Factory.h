// The table behind each factory that makes implementations by name (crypters,
// compressors, event dispatchers): adding an implementation is one entry, and a name
// without an entry is refused at creation.
#pragma once
#include <cstddef>
#include <cstring>
#include <new>

namespace service {

template <class I>
struct Implementation {
  const char* name;  // null: the one made for a null name
  I* (*make)();
  // Frees c when it is this implementation (interfaces without a virtual destructor
  // cannot be freed through themselves); false, untouched, when it is another.
  bool (*destroy)(I* c);
};

namespace detail {
template <class I, class T>
I* make() {
  return new (std::nothrow) T();
}
template <class I, class T>
bool destroy(I* c) {
  T* t = dynamic_cast<T*>(c);
  if (t == nullptr) return false;
  delete t;
  return true;
}
}  // namespace detail

// The entry of implementation T of interface I under name.
template <class I, class T>
constexpr Implementation<I> implementation(const char* name) {
  return Implementation<I>{name, &detail::make<I, T>, &detail::destroy<I, T>};
}

// The entry for name (a null name matches the null entry), or null.
template <class I, size_t N>
const Implementation<I>* findImplementation(const Implementation<I> (&table)[N], const char* name) {
  for (const Implementation<I>& e : table) {
    if (name == nullptr ? e.name == nullptr : e.name != nullptr && std::strcmp(e.name, name) == 0) return &e;
  }
  return nullptr;
}

// Frees c through the entry it belongs to; null is ignored.
template <class I, size_t N>
void destroyImplementation(const Implementation<I> (&table)[N], I* c) {
  if (c == nullptr) return;
  for (const Implementation<I>& e : table)
    if (e.destroy(c)) return;
}

}  // namespace service
