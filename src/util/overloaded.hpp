#pragma once

namespace kest {

// A visitor made of several lambdas, one per alternative: std::visit(Overloaded{...}, v).
template <typename... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace kest
