// docs/protocol.md is the contract a client is written from: each method the server answers has a section
// of its own under "Methods", and each state kind one under "The state object", named in backticks; a
// section that names no method or kind of the server fails as a method without its section does. The
// document's path comes from the build: a reference that is missing fails, never skips.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "dispatch/methods.hpp"
#include "workflow/workflow_state.hpp"

namespace ambrel::dispatch {
namespace {

const std::string kReference = AMBREL_PROTOCOL_REFERENCE;

// The names of the third-level headings "### `name`" of the second-level section `section`, in order;
// every other line is passed over.
std::multiset<std::string> sections_of(const std::string& text, std::string_view section) {
    std::multiset<std::string> names;
    std::istringstream lines(text);
    bool inside = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("## ")) {
            inside = std::string_view(line).substr(3) == section;
            continue;
        }
        constexpr std::string_view kHeading = "### `";
        if (!inside || !line.starts_with(kHeading) || !line.ends_with('`')) continue;
        names.insert(line.substr(kHeading.size(), line.size() - kHeading.size() - 1));
    }
    return names;
}

std::string reference_text() {
    std::ifstream in(kReference, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return in ? text.str() : std::string();
}

TEST(ProtocolReference, EachMethodOfTheServerHasItsSectionAndEachSectionItsMethod) {
    const std::string text = reference_text();
    ASSERT_FALSE(text.empty()) << "the protocol reference cannot be read: " << kReference;
    std::multiset<std::string> methods{"initialize", "shutdown"};
    for (const auto& entry : method_table()) methods.emplace(entry.name);
    EXPECT_EQ(sections_of(text, "Methods"), methods)
        << "each method needs one section \"### `name`\" under \"## Methods\" in " << kReference;
}

TEST(ProtocolReference, EachStateKindHasItsSectionAndEachSectionItsKind) {
    const std::string text = reference_text();
    ASSERT_FALSE(text.empty()) << "the protocol reference cannot be read: " << kReference;
    std::multiset<std::string> kinds;
    for (auto kind = std::uint8_t{0}; kind <= static_cast<std::uint8_t>(workflow::StateKind::Error); ++kind) {
        kinds.emplace(workflow::wire_name(static_cast<workflow::StateKind>(kind)));
    }
    EXPECT_EQ(sections_of(text, "The state object"), kinds)
        << "each state kind needs one section \"### `kind`\" under \"## The state object\" in " << kReference;
}

}  // namespace
}  // namespace ambrel::dispatch
