#include "deployment/git_deploy/spellings.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>

#include <fmt/format.h>

#include "deployment/git_deploy/git_runs.hpp"
#include "diagnostics/sanitize.hpp"
#include "metadata_types/type_descriptor.hpp"
#include "text/text.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

using diagnostics::sanitize::replace_control_characters;
using metadata_types::ContentFormat;

// The names each row writes that the org reads without letter case (git/component_index.hpp's
// canonical paths below main/default): a class's body, a bundle's folder, a document, and for a part
// of an object its object's folder too; for a member of a container document, the document and the
// member. None for a row whose paths cannot be made (planning it fails on its own).
std::vector<std::string> spelled_names(const domain::ComponentDifference& row) {
    const std::string& name = row.source.key.name;
    const ContentFormat& format = row.source.key.metadata_type.descriptor().content_format;
    std::vector<std::string> names;
    if (const auto* container = std::get_if<ContentFormat::ContainerDocument>(&format.value)) {
        auto document = ContentFormat{*container}.decomposed_path(name);
        if (!document || !*document) return names;
        const std::size_t dot = name.find('.');
        names.push_back(**document);
        names.push_back(
            fmt::format("{}\n{}\n{}", **document, container->child_element,
                        dot == std::string::npos ? std::string_view(name) : std::string_view(name).substr(dot + 1)));
        return names;
    }
    if (const auto* path_template = format.decomposed_template()) {
        if (auto path = path_template->render(name)) names.push_back(std::move(*path));
    } else if (const auto* file = std::get_if<ContentFormat::SourceFile>(&format.value)) {
        if (!name.empty()) names.push_back(fmt::format("{}/{}.{}", file->directory, name, file->suffix));
    } else if (const auto* bundle = std::get_if<ContentFormat::Bundle>(&format.value)) {
        if (!name.empty()) names.push_back(fmt::format("{}/{}", bundle->directory, name));
    }
    if (!names.empty() && names.front().starts_with(kObjectsFolder)) {
        const std::size_t object_end = names.front().find('/', kObjectsFolder.size());
        if (object_end != std::string::npos) names.push_back(names.front().substr(0, object_end));
    }
    return names;
}

std::string twin_sentence(std::string_view type, std::string_view name, std::string_view other_type,
                          std::string_view other) {
    return fmt::format(fmt::runtime(kTwinRowsSentence), type, replace_control_characters(name), other_type,
                       replace_control_characters(other));
}

}  // namespace

Twins find_twins(const std::vector<domain::ComponentDifference>& rows, const FlsDocuments& fls_documents) {
    Twins twins;
    // Each row, then each document, by its type's wire id and its name.
    std::vector<std::pair<std::string_view, std::string_view>> named;
    // Folded name -> (the row or document, its spelling), in that order.
    std::map<std::string, std::vector<std::pair<std::size_t, std::string>>> spelled;
    const auto spell = [&](std::vector<std::string> spellings) {
        for (std::string& spelling : spellings) {
            std::string folded = text::fold_case(spelling);
            spelled[std::move(folded)].emplace_back(named.size(), std::move(spelling));
        }
    };
    for (const domain::ComponentDifference& row : rows) {
        spell(spelled_names(row));
        named.emplace_back(row.source.key.metadata_type.wire_id(), row.source.key.name);
    }
    for (const auto& [id, text] : fls_documents) {
        std::vector<std::string> spellings;
        if (auto relative = git::fls::container_relative_path(id.first, id.second)) {
            spellings.push_back(std::move(*relative));
        }
        spell(std::move(spellings));
        named.emplace_back(domain::name(id.first), id.second);
    }
    std::map<std::size_t, std::size_t> twin_of;
    for (const auto& [folded, spellings] : spelled) {
        for (const auto& [one, spelling] : spellings) {
            const auto other = std::ranges::find_if(
                spellings, [&](const auto& entry) { return entry.first != one && entry.second != spelling; });
            if (other == spellings.end()) continue;
            auto [it, inserted] = twin_of.emplace(one, other->first);
            if (!inserted) it->second = std::min(it->second, other->first);
        }
    }
    for (const auto& [one, other] : twin_of) {
        std::string sentence =
            twin_sentence(named[one].first, named[one].second, named[other].first, named[other].second);
        if (one < rows.size()) {
            twins.rows.emplace(&rows[one], std::move(sentence));
        } else {
            twins.documents.emplace(
                std::next(fls_documents.begin(), static_cast<std::ptrdiff_t>(one - rows.size()))->first,
                std::move(sentence));
        }
    }
    return twins;
}

std::optional<std::string> twin_bundle_files(const domain::ComponentDifference& row) {
    // Folded path -> the first spelling, in byte order of the spellings.
    std::map<std::string, std::string_view> first;
    for (const auto& [file_name, content] : row.source.bundle_files) {
        const auto [held, inserted] = first.emplace(text::fold_case(file_name), file_name);
        if (inserted) continue;
        const domain::ComponentKey& key = row.source.key;
        if (text::differ_only_in_normalisation(held->second, file_name)) {
            return fmt::format(fmt::runtime(kTwinBundleFilesNormalisationSentence), key.metadata_type.wire_id(),
                               replace_control_characters(key.name), text::code_points(held->second),
                               text::code_points(file_name));
        }
        return fmt::format(fmt::runtime(kTwinBundleFilesSentence), key.metadata_type.wire_id(),
                           replace_control_characters(key.name), replace_control_characters(held->second),
                           replace_control_characters(file_name));
    }
    return std::nullopt;
}

std::optional<std::string> Spellings::other_letter_case(const domain::ComponentKey& key, std::string_view component,
                                                        std::string_view location) const {
    if (component.empty()) return std::nullopt;
    const std::size_t object_end =
        component.starts_with(kObjectsFolder) ? component.find('/', kObjectsFolder.size()) : std::string_view::npos;
    if (object_end != std::string_view::npos) {
        const std::string_view folder = component.substr(0, object_end);
        const std::string_view object = folder.substr(kObjectsFolder.size());
        std::vector<git::ComponentLocation> folders = places_.case_variants_of(folder);
        std::erase_if(folders, [](const git::ComponentLocation& location) { return !location.folder; });
        if (!folders.empty()) {
            const bool definition = component == fmt::format("{}/{}.object-meta.xml", folder, object);
            const std::size_t rest = component.size() - object_end;
            const std::string_view written =
                location.size() > rest ? location.substr(0, location.size() - rest) : location;
            return other_letter_case_sentence(
                definition ? key.metadata_type.wire_id() : metadata_types::MetadataType::CustomObject.wire_id(),
                definition ? std::string_view(key.name) : object, folders.front(), written, folder);
        }
    }
    const std::vector<git::ComponentLocation> variants = places_.case_variants_of(component);
    if (variants.empty()) return std::nullopt;
    return other_letter_case_sentence(key.metadata_type.wire_id(), key.name, variants.front(), location, component);
}

std::optional<std::string> Spellings::two_spellings(std::string_view type, std::string_view name,
                                                    std::string_view destination) const {
    const std::size_t slash = destination.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto twice = places_.two_spellings(destination.substr(0, slash));
    if (!twice) return std::nullopt;
    const bool committed = places_.committed_below(twice->first) && places_.committed_below(twice->second);
    if (text::differ_only_in_normalisation(twice->first, twice->second)) {
        return fmt::format(fmt::runtime(committed ? kTwoNormalisationsSentence : kTwoNormalisationsUncommittedSentence),
                           type, replace_control_characters(name), text::code_points(destination),
                           replace_control_characters(branch_), text::code_points(twice->first),
                           text::code_points(twice->second));
    }
    return fmt::format(fmt::runtime(committed ? kTwoSpellingsSentence : kTwoSpellingsUncommittedSentence), type,
                       replace_control_characters(name), replace_control_characters(destination),
                       replace_control_characters(branch_), replace_control_characters(twice->first),
                       replace_control_characters(twice->second));
}

std::string Spellings::other_letter_case_sentence(std::string_view type, std::string_view name, std::string_view kept,
                                                  std::string_view written, bool committed, bool normalisation) const {
    if (normalisation) {
        // The two names look alike: each is shown by its code points, and the fix is the composed name.
        const bool composed = text::compose(kept) == kept;
        const std::string_view fix = committed ? (composed ? kRenameInBranchFix : kComposeInBranchFix)
                                               : (composed ? kRenameThereFix : kComposeThereFix);
        return fmt::format(
            fmt::runtime(kOtherLetterCaseSentence),
            fmt::format(fmt::runtime(committed ? kOtherNormalisationReason : kUncommittedNormalisationReason), type,
                        replace_control_characters(name), replace_control_characters(branch_), text::code_points(kept),
                        text::code_points(written), fix));
    }
    return fmt::format(fmt::runtime(kOtherLetterCaseSentence),
                       fmt::format(fmt::runtime(committed ? kOtherLetterCaseReason : kUncommittedLetterCaseReason),
                                   type, replace_control_characters(name), replace_control_characters(branch_),
                                   replace_control_characters(kept), replace_control_characters(written)));
}
std::string Spellings::other_letter_case_sentence(std::string_view type, std::string_view name,
                                                  const git::ComponentLocation& kept, std::string_view written,
                                                  std::string_view canonical) const {
    const bool committed =
        places_.committed(kept.path) ||
        std::ranges::any_of(kept.files, [&](const std::string& file) { return places_.committed(file); });
    // The kept name differs only in normalisation where the package directory it lies in is spelled as the
    // project file spells it but for that, and so is the component's own name.
    const std::string as_project = places_.project_spelled(kept.path);
    const bool normalisation = text::compose(as_project) == text::compose(kept.path) &&
                               text::compose(kept.canonical) == text::compose(canonical) &&
                               (as_project != kept.path || kept.canonical != canonical);
    return other_letter_case_sentence(type, name, kept.path, places_.project_spelled(written), committed,
                                      normalisation);
}

}  // namespace ambrel::deployment::git_deploy
