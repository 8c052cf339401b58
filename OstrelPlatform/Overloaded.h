#pragma once
// One visitor for std::visit made of several lambdas, one for each alternative (or one taking
// `const auto&` for the rest): `std::visit(Overloaded{[](const A&) {...}, [](const B&) {...}}, v)`.

namespace ostrel::platform {

template <class... Handlers> struct Overloaded : Handlers... {
    using Handlers::operator()...;
};
template <class... Handlers> Overloaded(Handlers...) -> Overloaded<Handlers...>;

} // namespace ostrel::platform
