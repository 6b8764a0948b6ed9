// function_ref.h - a non-owning reference to a callable, so that passing a
// lambda across the storage interface allocates nothing.
#ifndef RECFILE_RECORDMANAGER_STORAGE_FUNCTION_REF_H
#define RECFILE_RECORDMANAGER_STORAGE_FUNCTION_REF_H

#include <type_traits>
#include <utility>

namespace recfile {

template <typename Signature>
class FunctionRef;

// The callable must outlive every call through the reference.
template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
  FunctionRef(F&& f)  // NOLINT: converting on purpose, like std::function
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

}  // namespace recfile

#endif  // RECFILE_RECORDMANAGER_STORAGE_FUNCTION_REF_H
