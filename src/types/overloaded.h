// A visitor made of several lambdas, for std::visit.
#pragma once

namespace zok {

template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Spelled out for compilers without aggregate class template argument deduction.
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace zok
