#pragma once

// The visitor of a std::variant built from one lambda per alternative:
// `std::visit(support::Overloaded{[](const A&) {...}, [](const B&) {...}}, value)`.

namespace ambrel::support {

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

}  // namespace ambrel::support
