// Managed state: one shared object per type, registered once (start-up registers them in a fixed
// order) and handed to commands by type. The objects guard their own contents; the registry
// only guards the table.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace shell {

// A key per type that needs no complete type, so a command can name a state type whose area
// is declared but not built.
using StateKey = const void*;
template <class T>
inline constexpr char state_key_anchor = 0;
template <class T>
constexpr StateKey state_key() {
  return &state_key_anchor<T>;
}

// A managed state object as a command receives it.
template <class T>
class State {
 public:
  explicit State(std::shared_ptr<T> p) : p_(std::move(p)) {}
  T& operator*() const { return *p_; }
  T* operator->() const { return p_.get(); }
  T& get() const { return *p_; }
  operator T&() const { return *p_; }
  const std::shared_ptr<T>& shared() const { return p_; }

 private:
  std::shared_ptr<T> p_;
};

class StateRegistry {
 public:
  // Registers `object` as the state of type T. A type is registered once: a second call keeps
  // the first object and returns false.
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    return manage_erased(state_key<T>(), std::static_pointer_cast<void>(std::move(object)), typeid(T).name());
  }
  template <class T, class... A>
  bool emplace(A&&... args) {
    return manage(std::make_shared<T>(std::forward<A>(args)...));
  }

  // The state of type T, or null when it was never registered.
  template <class T>
  std::shared_ptr<T> find() const {
    return std::static_pointer_cast<T>(find_erased(state_key<T>()));
  }

  // Type names in the order of registration (diagnostics and tests).
  std::vector<std::string> registration_order() const;

  bool manage_erased(StateKey key, std::shared_ptr<void> object, std::string type_name);
  std::shared_ptr<void> find_erased(StateKey key) const;

 private:
  struct Entry {
    StateKey key;
    std::shared_ptr<void> object;
    std::string type_name;
  };
  mutable std::shared_mutex mu_;
  std::vector<Entry> entries_;  // a handful of entries: a scan beats a map
};

}  // namespace shell
