#pragma once
// The table of shared state objects, keyed by type. Desktop start-up registers every
// object before the first command can run; afterwards the table is only read, so
// lookups take no lock. Objects live until the process ends.

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace halvane::ipc {

class StateRegistry {
 public:
  // Registers `obj` under its type T. A second registration of the same type is a
  // programming error: it throws std::logic_error naming the type.
  template <class T>
  std::shared_ptr<T> add(std::shared_ptr<T> obj, std::string type_name) {
    auto [it, fresh] = objects_.emplace(std::type_index(typeid(T)), obj);
    if (!fresh) throw std::logic_error("state for type '" + type_name + "' is already managed");
    order_.push_back(std::move(type_name));
    return obj;
  }

  // Makes `obj` reachable as its base B too, without a name of its own in order(): a
  // state defined in a higher area that areas below it are handed through a base of
  // theirs (cloud::AppState is the model::CurrentAnalysis of the analyzer and the
  // store). A second object for B throws as add() does.
  template <class B, class T>
  void add_base(const std::shared_ptr<T>& obj, const std::string& base_name) {
    static_assert(std::is_base_of_v<B, T>);
    auto [it, fresh] = objects_.emplace(std::type_index(typeid(B)), std::static_pointer_cast<B>(obj));
    if (!fresh) throw std::logic_error("state for type '" + base_name + "' is already managed");
  }

  // The registered object of type T; throws std::logic_error when none was registered.
  template <class T>
  T& get() const {
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end())
      throw std::logic_error(std::string("state not managed: ") + typeid(T).name());
    return *static_cast<T*>(it->second.get());
  }
  template <class T>
  std::shared_ptr<T> shared() const {
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  template <class T>
  bool has() const {
    return objects_.count(std::type_index(typeid(T))) != 0;
  }

  // The type names in registration order.
  const std::vector<std::string>& order() const { return order_; }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
  std::vector<std::string> order_;
};

}  // namespace halvane::ipc
