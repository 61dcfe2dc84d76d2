#pragma once
// Visits a variant with one lambda per alternative: std::visit(Overloaded{[](A&) {}, [](B&) {}}, v).

namespace kest {

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace kest
