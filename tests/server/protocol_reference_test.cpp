// docs/protocol.md is the contract a client is written from: each method the server answers has a section
// of its own under "Methods", and each state kind one under "The state object", named in backticks; a
// section that names no method or kind of the server fails as a method without its section does. Each
// method's table of parameters is held to the dispatcher: in the order the table lists them, a parameter
// sent malformed after the ones before it sent well is refused with -32602 and one of the sentences its row
// gives, and every parameter sent well is refused by none. The document's path comes from the build: a
// reference that is missing fails, never skips.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/dispatcher.hpp"
#include "dispatch/methods.hpp"
#include "endpoint_memory/endpoint_memory.hpp"
#include "json/json.hpp"
#include "support/fake_use_cases.hpp"
#include "support/test_paths.hpp"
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

// The lines of the second-level section `section`, then of its third-level section `name` when given.
std::vector<std::string> section_lines(const std::string& text, std::string_view section, std::string_view name = {}) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    bool in_section = false;
    bool in_name = name.empty();
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("## ")) {
            in_section = std::string_view(line).substr(3) == section;
            continue;
        }
        if (!in_section) continue;
        if (!name.empty() && line.starts_with("### ")) {
            in_name = line == "### `" + std::string(name) + "`" || line == "### " + std::string(name);
            continue;
        }
        if (in_name) lines.push_back(line);
    }
    return lines;
}

// The lines as one text, each line end and the indentation after it one space, so that a sentence the
// document wraps reads whole.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        const std::size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos) continue;
        if (!text.empty()) text += ' ';
        text += line.substr(start);
    }
    return text;
}

// The double-quoted texts of `cell`, in order.
std::vector<std::string> quoted_texts(std::string_view cell) {
    std::vector<std::string> texts;
    for (std::size_t at = cell.find('"'); at != std::string_view::npos;) {
        const std::size_t end = cell.find('"', at + 1);
        if (end == std::string_view::npos) break;
        texts.emplace_back(cell.substr(at + 1, end - at - 1));
        at = cell.find('"', end + 1);
    }
    return texts;
}

std::vector<std::string> cells_of(const std::string& line) {
    std::vector<std::string> cells;
    std::size_t at = line.find('|');
    while (at != std::string::npos) {
        const std::size_t next = line.find('|', at + 1);
        if (next == std::string::npos) break;
        cells.push_back(line.substr(at + 1, next - at - 1));
        at = next;
    }
    return cells;
}

// One row of a method's table: the parameters it names, and the sentences it refuses them with (those of
// the rows it refers to included).
struct Row {
    std::vector<std::string> names;
    std::set<std::string> refusals;
};

class Reference {
public:
    explicit Reference(std::string text) : text_(std::move(text)) {
        for (std::string& sentence : quoted_texts(joined(section_lines(text_, "Methods", "Endpoint parameters")))) {
            if (sentence.ends_with('.')) endpoint_.insert(std::move(sentence));
        }
    }

    // The method's rows in the order its table lists them; none for a method without parameters.
    std::vector<Row> rows(std::string_view method) const {
        const std::vector<std::string> lines = section_lines(text_, "Methods", method);
        std::vector<Row> rows;
        std::size_t refused_column = std::string::npos;
        bool table = false;
        for (const std::string& line : lines) {
            if (!line.starts_with("|")) {
                if (table) break;
                // "Parameters as "workflow/x"." takes that method's table.
                if (line.starts_with("Parameters as \"")) return this->rows(quoted_texts(line).front());
                continue;
            }
            const std::vector<std::string> cells = cells_of(line);
            if (!table) {
                table = true;
                for (std::size_t i = 0; i < cells.size(); ++i) {
                    if (cells[i].find("Refused with") != std::string::npos) refused_column = i;
                }
                continue;
            }
            if (cells.empty() || cells[0].starts_with("---")) continue;
            Row row;
            row.names = quoted_texts(cells[0]);
            if (refused_column < cells.size()) {
                const std::string& cell = cells[refused_column];
                for (std::string& sentence : quoted_texts(cell)) {
                    if (sentence.ends_with('.')) row.refusals.insert(std::move(sentence));
                }
                if (cell.find("endpoint parameters") != std::string::npos) {
                    row.refusals.insert(endpoint_.begin(), endpoint_.end());
                }
                // "as for "workflow/x"", "as "workflow/x"", "as there" (the method the row's type names): that
                // method's sentences for the same parameters.
                if (cell.find("as ") != std::string::npos) {
                    for (const std::string& other : quoted_texts(line)) {
                        if (!other.starts_with("workflow/") || other == method) continue;
                        for (const Row& referred : this->rows(other)) {
                            for (const std::string& name : row.names) {
                                if (std::ranges::find(referred.names, name) != referred.names.end()) {
                                    row.refusals.insert(referred.refusals.begin(), referred.refusals.end());
                                }
                            }
                        }
                    }
                }
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

private:
    std::string text_;
    std::set<std::string> endpoint_;
};

// A value of each parameter that its method takes as well formed.
json::Value well_formed(std::string_view name, const std::filesystem::path& folder) {
    static const std::map<std::string, std::string, std::less<>> kValues = {
        {"protocolVersion", "41"},
        {"capabilities", "{}"},
        {"capabilities.progress", "true"},
        {"capabilities.log", R"("standard")"},
        {"endpoint", R"({"kind":"org","alias":"nobody"})"},
        {"metadataType", R"("ApexClass")"},
        {"currentSelection", "[]"},
        {"layoutMode", R"("whole")"},
        {"allowBestEffortOnProduction", "false"},
        {"retryUnexpectedErrorsAlone", "false"},
        {"operationId", "1"},
        {"selected", "[]"},
        {"flsMode", R"("NONE")"},
        {"deployMode", R"("BEST_EFFORT")"},
        {"sessionId", "1"},
        {"tests", "[]"},
        {"containers", "[]"},
        {"action", R"("fix")"},
        {"findings", "[0]"},
        {"side", R"("source")"},
        {"alias", R"("new")"},
        {"instanceUrl", R"("https://login.salesforce.com")"},
        {"name", R"("A")"},
        {"body", R"("x")"},
        {"level", R"("standard")"},
    };
    if (name == "workspaceRoot" || name == "path") return json::Value((folder / "absent" / "named").string());
    const auto found = kValues.find(name);
    if (found == kValues.end()) {
        ADD_FAILURE() << "no well-formed value for the parameter " << name;
        return nullptr;
    }
    return *json::parse(found->second);
}

// Sets `value` at the parameter's place, a dotted name inside its object.
void set_param(json::Object& params, std::string_view name, json::Value value) {
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos) {
        params[std::string(name)] = std::move(value);
        return;
    }
    json::Value& outer = params[std::string(name.substr(0, dot))];
    if (!outer.is_object()) outer = json::Object{};
    set_param(outer.as_object(), name.substr(dot + 1), std::move(value));
}

TEST(ProtocolReference, EachParameterTableHoldsTheDispatchersRefusalsInItsOrder) {
    const std::string text = reference_text();
    ASSERT_FALSE(text.empty()) << "the protocol reference cannot be read: " << kReference;
    const Reference reference(text);
    std::vector<std::string> methods{"initialize"};
    for (const auto& entry : method_table()) methods.emplace_back(entry.name);
    std::size_t checked = 0;
    for (const std::string& method : methods) {
        SCOPED_TRACE(method);
        const std::vector<Row> rows = reference.rows(method);
        // Each row with a refusal in turn: the rows before it well formed, it and every later one malformed
        // (an object no parameter takes); then every row well formed.
        for (std::size_t k = 0; k <= rows.size(); ++k) {
            if (k < rows.size() && rows[k].refusals.empty()) continue;
            ambrel::testing::TempDir folder;
            const auto outgoing = server::OutgoingChannel::create();
            // The use cases are a recording fake: a request that passes its parameters reaches no org or git.
            Dispatcher dispatcher(outgoing, [](const std::filesystem::path&, std::shared_ptr<progress::ProgressSink>,
                                               std::shared_ptr<logging::LogSink>) {
                return ServiceParts{std::make_shared<ambrel::testing::RecordingUseCases>(),
                                    cli::CliCommandCache::create(),
                                    std::make_shared<endpoint_memory::NoEndpointMemory>()};
            });
            if (method != "initialize") {
                json::Object init;
                init["protocolVersion"] = 41;
                init["workspaceRoot"] = folder.path().string();
                json::Object request{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", init}};
                ASSERT_TRUE(dispatcher.process_frame(json::write_compact(request)));
            }
            json::Object params;
            for (std::size_t i = 0; i < rows.size(); ++i) {
                for (const std::string& name : rows[i].names) {
                    set_param(params, name,
                              i < k ? well_formed(name, folder.path()) : json::Value(json::Object{{"x", 1}}));
                }
            }
            json::Object request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
            auto answer = dispatcher.process_frame(json::write_compact(request));
            // A request answered off the reader thread sends its answer to the client itself.
            while (!answer) {
                const auto frame = outgoing->receive();
                if (!frame) break;
                auto body = json::parse(frame->substr(frame->find("\r\n\r\n") + 4));
                const json::Value* id = body ? json::find(*body, "id") : nullptr;
                if (id != nullptr && json::as_int64(*id) == 1) answer = std::move(*body);
            }
            const std::string written = answer ? json::write_compact(*answer) : "none";
            const json::Value* error = answer ? json::find(*answer, "error") : nullptr;
            const json::Value* code = error == nullptr ? nullptr : json::find(*error, "code");
            const bool refused = code != nullptr && json::as_int64(*code) == -32602;
            if (k == rows.size()) {
                EXPECT_FALSE(refused) << "every parameter well formed: " << written;
                (void)dispatcher.shutdown();
                continue;
            }
            SCOPED_TRACE(fmt::format("from \"{}\" on malformed", rows[k].names.front()));
            ++checked;
            ASSERT_TRUE(refused) << written;
            const auto message = json::as_string(*json::find(*error, "message"));
            ASSERT_TRUE(message);
            EXPECT_TRUE(rows[k].refusals.contains(std::string(*message)))
                << "\"" << *message << "\" is none of its row's sentences in " << kReference;
            (void)dispatcher.shutdown();
        }
    }
    // The tables were found: a reference whose tables the reading misses holds nothing.
    EXPECT_GE(checked, 30u);
}

// Each error the dispatcher answers for how a message is written, or before "initialize", has the code the
// table of errors gives the message: the row that quotes it (up to its first placeholder).
TEST(ProtocolReference, TheErrorsTableGivesTheCodeOfEachErrorAnswer) {
    const std::string text = reference_text();
    ASSERT_FALSE(text.empty()) << "the protocol reference cannot be read: " << kReference;
    std::vector<std::pair<std::int64_t, std::vector<std::string>>> table;
    for (const std::string& line : section_lines(text, "Errors")) {
        const std::vector<std::string> cells = cells_of(line);
        if (cells.size() < 3) continue;
        try {
            table.emplace_back(std::stoll(cells[0]), quoted_texts(cells[2]));
        } catch (const std::exception&) {
            // The header and the rule under it.
        }
    }
    ASSERT_FALSE(table.empty());
    const auto code_of = [&table](std::string_view message) -> std::optional<std::int64_t> {
        for (const auto& [code, texts] : table) {
            for (const std::string& quoted : texts) {
                const std::string stem = quoted.substr(0, quoted.find('{'));
                if (!stem.empty() && message.starts_with(stem)) return code;
            }
        }
        return std::nullopt;
    };
    ambrel::testing::TempDir folder;
    Dispatcher dispatcher(
        server::OutgoingChannel::create(),
        [](const std::filesystem::path&, std::shared_ptr<progress::ProgressSink>, std::shared_ptr<logging::LogSink>) {
            return ServiceParts{std::make_shared<ambrel::testing::RecordingUseCases>(), cli::CliCommandCache::create(),
                                std::make_shared<endpoint_memory::NoEndpointMemory>()};
        });
    const std::string initialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":41,)"
                                   R"("workspaceRoot":)" +
                                   json::quote(folder.path().string()) + "}}";
    const std::vector<std::pair<std::string, std::string>> frames = {
        {"not JSON", "{"},
        {"no method", R"({"jsonrpc":"2.0","id":1})"},
        {"a workflow method before initialize", R"({"jsonrpc":"2.0","id":1,"method":"workflow/getState"})"},
        {"a name no method has before initialize", R"({"jsonrpc":"2.0","id":1,"method":"workflow/nothing"})"},
        {"initialize", initialize},
        {"initialize again", initialize},
        {"a name no method has", R"({"jsonrpc":"2.0","id":1,"method":"workflow/nothing"})"},
    };
    for (const auto& [name, frame] : frames) {
        SCOPED_TRACE(name);
        const auto answer = dispatcher.process_frame(frame);
        ASSERT_TRUE(answer);
        const json::Value* error = json::find(*answer, "error");
        if (name == "initialize") {
            EXPECT_EQ(error, nullptr);
            continue;
        }
        ASSERT_NE(error, nullptr);
        const std::string message(json::as_string(*json::find(*error, "message")).value_or(""));
        EXPECT_EQ(code_of(message), json::as_int64(*json::find(*error, "code")))
            << "\"" << message << "\" in the errors table of " << kReference;
    }
    (void)dispatcher.shutdown();
}

// A request to initialize with two faults is refused for the one whose sentence the section of
// "initialize" gives first: the document lists the refusals in the order the server makes them.
TEST(ProtocolReference, InitializeRefusesInTheOrderItsSectionLists) {
    const std::string text = reference_text();
    ASSERT_FALSE(text.empty()) << "the protocol reference cannot be read: " << kReference;
    const std::string section = joined(section_lines(text, "Methods", "initialize"));
    ambrel::testing::TempDir folder;
    std::ofstream(folder.path() / "file") << "a file, not a folder";
    const std::string unusable = json::quote((folder.path() / "file" / "ws").string());
    const std::string numeric = "initialize requires a numeric protocolVersion.";
    const std::string incompatible = "Incompatible protocol version";
    const std::string root = "initialize requires a workspaceRoot string.";
    const std::string log = "capabilities.log must be one of off, standard, detailed.";
    const std::string made = "Temporary workspaces cannot be made in";
    struct Case {
        std::string params;
        // The sentence that answers, then the other fault's.
        std::string first;
        std::string second;
    };
    const std::vector<Case> cases = {
        {R"({"protocolVersion":"41"})", numeric, root},
        {R"({"protocolVersion":40,"capabilities":{"log":"loud"}})", incompatible, log},
        {R"({"protocolVersion":41,"capabilities":{"log":"loud"}})", root, log},
        {R"({"protocolVersion":41,"workspaceRoot":)" + unusable + R"(,"capabilities":{"log":"loud"}})", log, made},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        Dispatcher dispatcher(server::OutgoingChannel::create(), [](const std::filesystem::path&,
                                                                    std::shared_ptr<progress::ProgressSink>,
                                                                    std::shared_ptr<logging::LogSink>) {
            return ServiceParts{std::make_shared<ambrel::testing::RecordingUseCases>(), cli::CliCommandCache::create(),
                                std::make_shared<endpoint_memory::NoEndpointMemory>()};
        });
        const auto answer =
            dispatcher.process_frame(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" + c.params + "}");
        ASSERT_TRUE(answer);
        const json::Value* error = json::find(*answer, "error");
        ASSERT_NE(error, nullptr) << json::write_compact(*answer);
        EXPECT_TRUE(json::as_string(*json::find(*error, "message")).value_or("").starts_with(c.first))
            << json::write_compact(*answer);
        const std::size_t first = section.find(c.first);
        const std::size_t second = section.find(c.second);
        ASSERT_NE(first, std::string::npos) << c.first;
        ASSERT_NE(second, std::string::npos) << c.second;
        EXPECT_LT(first, second) << "\"" << c.first << "\" answers first, so the section of initialize in "
                                 << kReference << " lists it before \"" << c.second << "\"";
    }
}

}  // namespace
}  // namespace ambrel::dispatch
