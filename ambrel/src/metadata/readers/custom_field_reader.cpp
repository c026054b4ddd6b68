/*
 * Turns a source tree's field documents into typed field definitions through two nested listings:
 * object folders first, then the field files in each. Each file is read as text, parsed into a map
 * of child texts and converted value by value, while the object and field names come from the
 * paths. Listing is delegated to source_folder and XML handling to object_reader; the code here
 * supplies the field-specific root name, wanted elements, messages and conversions. `find` walks
 * the same listings as `read` but stops before opening a document. Errors are passed up at once,
 * so definitions gathered before a failure are dropped.
 */
#include "metadata/readers/custom_field_reader.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "metadata/metadata_namespace.hpp"
#include "metadata/readers/object_reader.hpp"
#include "metadata/readers/source_folder.hpp"

namespace ambrel::metadata::readers::field_reader {

namespace {

// How path-form errors about field documents name them.
constexpr std::string_view kFieldKind = "custom field";

}  // namespace

std::expected<void, FieldReadError> push_reference(std::string& buffer, const xml::Event& reference,
                                                   const std::filesystem::path& path) {
    auto appended = xml::append_reference(buffer, reference);
    if (!appended) return std::unexpected(FieldReadError::invalid(path, appended.error().description));
    return {};
}

std::expected<void, FieldReadError> validate_root(const xml::Namespace& ns, std::string_view local_name,
                                                  const std::filesystem::path& path) {
    auto valid = readers::object_reader::validate_root(ns, local_name, "CustomField", kMetadataNamespaceUri, path);
    // The shared validator is given only the root name and namespace, so the kind is attached to
    // its error here, as parse_child_texts does for the errors it passes on.
    if (!valid) return std::unexpected(std::move(valid.error()).of_kind(std::string(kFieldKind)));
    return {};
}

std::optional<std::string> wanted_local_name(const xml::Namespace& ns, std::string_view local_name,
                                             std::span<const std::string_view> wanted) {
    return readers::object_reader::wanted_local_name(ns, local_name, kMetadataNamespaceUri, wanted);
}

std::expected<ChildTexts, FieldReadError> parse_child_texts(std::string_view text, const std::filesystem::path& path,
                                                            std::span<const std::string_view> wanted) {
    auto texts = readers::object_reader::parse_child_texts_in_namespace(text, path, "CustomField",
                                                                        kMetadataNamespaceUri, wanted);
    if (!texts) return std::unexpected(std::move(texts.error()).of_kind(std::string(kFieldKind)));
    return texts;
}

// A parse failure is swallowed and becomes two false switches, so a caller cannot tell a malformed
// document from one with tracking turned off.
TrackingToggles read_tracking_toggles(std::string_view text, const std::filesystem::path& path) {
    const auto texts = parse_child_texts(text, path, kTrackingElements);
    if (!texts) return {};
    const auto is_true = [&](std::string_view name) {
        // The map has no transparent hash, so a lookup needs a std::string built from the view.
        // The comparison is exact: "True", "1" and a missing element all give false.
        const auto it = texts->find(std::string(name));
        return it != texts->end() && it->second == "true";
    };
    return {is_true("trackHistory"), is_true("trackFeedHistory")};
}

namespace {

const readers::source_folder::ListingMessages& listing_messages() {
    // Built once, on the first call, and kept for the life of the program, so the returned
    // reference stays valid. Initialisation of a local static is thread-safe.
    static const readers::source_folder::ListingMessages messages{"Could not list metadata directory",
                                                                  "Could not read metadata directory entry"};
    return messages;
}

}  // namespace

std::expected<std::vector<std::filesystem::path>, FieldReadError> list_entries(const std::filesystem::path& folder) {
    return readers::source_folder::list_entries(folder, listing_messages());
}

std::expected<std::optional<std::int32_t>, FieldReadError> parse_optional_i32(const ChildTexts& texts,
                                                                              std::string_view element,
                                                                              const std::filesystem::path& path) {
    const auto it = texts.find(std::string(element));
    // A missing element is a success without a value, whereas an element that is present but
    // empty, such as <length/>, is an error below.
    if (it == texts.end()) return std::nullopt;
    // This view points into the string held by the map, so `texts` must stay unchanged while it is
    // in use.
    const std::string_view value = it->second;
    const auto fail = [&](std::string_view reason) {
        return std::unexpected(FieldReadError::invalid(path, fmt::format("invalid {}: {}", element, reason)));
    };
    if (value.empty()) return fail("cannot parse integer from empty string");
    std::size_t digits_at = 0;
    const bool negative = value[0] == '-';
    if (value[0] == '+' || value[0] == '-') digits_at = 1;
    const std::string_view digits = value.substr(digits_at);
    // A lone "+" or "-" leaves no digits and fails here, while "+18" goes on as "18". The whole
    // text is checked before any arithmetic, so "99999999999x" is reported as an invalid digit and
    // not as too large.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return fail("invalid digit found in string");
    }
    // Accumulated with the sign so that the most negative value fits.
    std::int64_t number = 0;
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
    // The range is tested after every digit, so the value entering each step fits 32 bits and
    // multiplying it by ten cannot overflow the 64-bit accumulator, however long the text. For
    // "-2147483648", nine digits give -214748364 and the last step gives -2147483648, which equals
    // kMin and passes; "2147483648" ends one above kMax and fails.
    for (const char c : digits) {
        const int digit = c - '0';
        number = number * 10 + (negative ? -digit : digit);
        if (number > kMax) return fail("number too large to fit in target type");
        if (number < kMin) return fail("number too small to fit in target type");
    }
    return static_cast<std::int32_t>(number);
}

namespace {

std::expected<domain::CustomFieldDefinition, FieldReadError> read_field(const readers::SourceTree& tree,
                                                                        std::string_view object_name,
                                                                        std::string field_name,
                                                                        const std::filesystem::path& path) {
    auto text = tree.read_text(path, "Could not read custom field metadata");
    if (!text) return std::unexpected(std::move(text.error()));
    // Only the first nine wanted elements are requested, so the tracking switches are not in this
    // map.
    auto texts = parse_child_texts(*text, path, kReadElements);
    if (!texts) return std::unexpected(std::move(texts.error()));
    // Keeps absent and empty apart: no element gives no value, an empty element gives an empty
    // string.
    const auto text_of = [&](std::string_view element) -> std::optional<std::string> {
        const auto it = texts->find(std::string(element));
        if (it == texts->end()) return std::nullopt;
        return it->second;
    };
    domain::CustomFieldDefinition definition;
    definition.key = {std::string(object_name), std::move(field_name)};
    definition.attributes.field_type = text_of("type");
    definition.attributes.formula = text_of("formula");
    definition.attributes.default_value = text_of("defaultValue");
    definition.attributes.reference_to = text_of("referenceTo");
    definition.attributes.label = text_of("label");
    // Each element name is paired with the address of the attribute it fills. The order decides
    // which error is reported when several numbers are bad: length, then precision, then scale,
    // and all of them before the required flag.
    for (const auto& [element, slot] : {std::pair{std::string_view("length"), &definition.attributes.length},
                                        std::pair{std::string_view("precision"), &definition.attributes.precision},
                                        std::pair{std::string_view("scale"), &definition.attributes.scale}}) {
        auto number = parse_optional_i32(*texts, element, path);
        if (!number) return std::unexpected(std::move(number.error()));
        *slot = *number;
    }
    // A missing element and "false" both leave the member at its initial value. The match is
    // case-sensitive, so "True" or an empty element fails.
    if (const std::optional<std::string> required = text_of("required")) {
        if (*required == "true") {
            definition.required = true;
        } else if (*required != "false") {
            return std::unexpected(FieldReadError::invalid(path, fmt::format("invalid required flag: {}", *required)));
        }
    }
    definition.source_path = path;
    // The text is moved out only now that parsing is finished; the map owns its strings, so
    // nothing taken from it depends on this buffer.
    definition.document = std::move(*text);
    return definition;
}

}  // namespace

}  // namespace ambrel::metadata::readers::field_reader

namespace ambrel::metadata::readers {

namespace {

// The object folders of "objects" below the root, in byte order of their names.
std::expected<std::vector<source_folder::Candidate>, FieldReadError> object_folders(const SourceTree& tree) {
    // The name filter accepts every name unchanged, which leaves the entry kind as the only
    // condition set here.
    return source_folder::collect(tree, tree.root() / "objects", field_reader::listing_messages(),
                                  source_folder::EntryKind::Directory,
                                  [](std::string_view name) { return std::optional<std::string>(name); });
}

// The field documents of one object folder, named by their field names, in byte order.
std::expected<std::vector<source_folder::Candidate>, FieldReadError> field_documents(
    const SourceTree& tree, const std::filesystem::path& object_folder) {
    // The ending alone names a field whose API name is empty, so a name as long as the ending counts.
    return source_folder::collect(
        tree, object_folder / "fields", field_reader::listing_messages(), source_folder::EntryKind::RegularFile,
        [](std::string_view name) -> std::optional<std::string> {
            if (!name.ends_with(field_reader::kFieldEnding)) return std::nullopt;
            // Cuts the 15-character ending: "Amount__c.field-meta.xml" has 24 characters and keeps
            // the first 9, "Amount__c".
            return std::string(name.substr(0, name.size() - field_reader::kFieldEnding.size()));
        });
}

std::expected<std::vector<domain::CustomFieldDefinition>, FieldReadError> read_fields_of(
    const SourceTree& tree, const std::filesystem::path& object_folder, std::string_view object_name,
    const SkippedNames* skipped) {
    auto files = field_documents(tree, object_folder);
    if (!files) return std::unexpected(std::move(files.error()));
    std::vector<domain::CustomFieldDefinition> definitions;
    for (source_folder::Candidate& file : *files) {
        // The test comes before the document is opened, so a skipped field costs no read and its
        // malformed content cannot fail the whole run. It must also come before the next
        // statement, which moves the file's name away.
        if (skipped != nullptr && skipped->contains(fmt::format("{}.{}", object_name, file.name))) continue;
        auto definition = field_reader::read_field(tree, object_name, std::move(file.name), file.path);
        if (!definition) return std::unexpected(std::move(definition.error()));
        definitions.push_back(std::move(*definition));
    }
    return definitions;
}

}  // namespace

std::expected<std::vector<domain::CustomFieldDefinition>, FieldReadError> readers::CustomFieldMetadataReader::read(
    const std::filesystem::path& source_root) {
    return read(DiskSourceTree(source_root));
}

std::expected<std::vector<domain::CustomFieldDefinition>, FieldReadError>
readers::CustomFieldMetadataReader::read_object_directory(const std::filesystem::path& object_folder,
                                                          std::string_view object_name) {
    // The field paths are built from `object_folder` and not from the tree's root, so the root is
    // left empty. The object name is taken from the caller and need not match the folder's name.
    return read_fields_of(DiskSourceTree(std::filesystem::path()), object_folder, object_name, nullptr);
}

std::expected<std::vector<domain::CustomFieldDefinition>, FieldReadError> readers::CustomFieldMetadataReader::read(
    const SourceTree& tree, const SkippedNames* skipped) {
    auto folders = object_folders(tree);
    if (!folders) return std::unexpected(std::move(folders.error()));
    std::vector<domain::CustomFieldDefinition> definitions;
    for (const source_folder::Candidate& folder : *folders) {
        auto found = read_fields_of(tree, folder.path, folder.name, skipped);
        if (!found) return std::unexpected(std::move(found.error()));
        // Appending folder by folder keeps the order of the two listings: by object, then by field
        // within it.
        std::move(found->begin(), found->end(), std::back_inserter(definitions));
    }
    return definitions;
}

std::expected<std::vector<FoundComponent>, FieldReadError> readers::CustomFieldMetadataReader::find(
    const SourceTree& tree) {
    auto folders = object_folders(tree);
    if (!folders) return std::unexpected(std::move(folders.error()));
    std::vector<FoundComponent> found;
    for (const source_folder::Candidate& folder : *folders) {
        auto files = field_documents(tree, folder.path);
        if (!files) return std::unexpected(std::move(files.error()));
        for (source_folder::Candidate& file : *files) {
            // The full name has the same "{object}.{field}" form that read_fields_of looks up
            // among the skipped names, so the two formats must change together. No skip list
            // applies here, so fields that a filtered `read` leaves out are still listed.
            found.push_back(
                {fmt::format("{}.{}", folder.name, file.name), {source_folder::below_root(tree, file.path)}});
        }
    }
    return found;
}

}  // namespace ambrel::metadata::readers
