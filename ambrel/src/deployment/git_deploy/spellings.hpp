#pragma once

// The spelling decisions of a deploy's plan: names the org reads as one whatever their letter case, and a
// file system that folds letter case and Unicode normalisation (macOS, Windows) holds as one file, folded
// as text::fold_case folds them. Two rows or permission documents of one deploy that spell one name so
// fail both (kTwinRowsSentence), and so does a bundle holding two files of one name
// (kTwinBundleFilesSentence); a row the target holds under another spelling fails with
// kOtherLetterCaseSentence, whose reason says whether a commit of the branch holds that spelling
// (kOtherLetterCaseReason) or only the repository's own working tree or index does
// (kUncommittedLetterCaseReason); a new component whose folder on the way the target holds under two
// spellings fails with kTwoSpellingsSentence (kTwoSpellingsUncommittedSentence where no commit holds one
// of them). Where the two spellings differ only in Unicode normalisation, which look alike, the sentences
// say so and show both by their code points (kOtherNormalisationReason, kUncommittedNormalisationReason,
// kTwoNormalisationsSentence, kTwoNormalisationsUncommittedSentence, kTwinBundleFilesNormalisationSentence).
// Internal to git_deploy; one deploy's thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deployment/git_deploy/git_deploy.hpp"
#include "deployment/git_deploy/places.hpp"
#include "domain/difference.hpp"
#include "git/component_index.hpp"
#include "git/fls.hpp"

namespace ambrel::deployment::git_deploy {

// The failures of the rows and of the permission documents of one deploy that another of the deploy spells
// in another letter case.
struct Twins {
    std::map<const domain::ComponentDifference*, std::string> rows;
    std::map<git::FlsContainerId, std::string> documents;
};

// Rows and permission documents of this deploy that spell one name in two letter cases (Bar.cls and
// bar.cls, the bundles pane and Pane, two labels, an object's folder under two spellings, the row of the
// permission set Sales beside the document of sales): written together they would give the org one
// component twice, so each fails naming the first other. The rows are borrowed by address.
Twins find_twins(const std::vector<domain::ComponentDifference>& rows, const FlsDocuments& fls_documents);

// The failure of a bundle row two of whose files spell one name in two letter cases (Helper.js beside
// helper.js, left by a case-only rename made without `git mv`): written together they would give the org
// one file twice. None for any other row.
std::optional<std::string> twin_bundle_files(const domain::ComponentDifference& row);

// What the target holds under other spellings, in the words of a row's failure. Borrows the places, which
// must outlive it.
class Spellings {
public:
    Spellings(const TargetPlaces& places, std::string_view branch) : places_(places), branch_(branch) {}

    // The failure of a row whose component the target holds under a name that differs only in letter
    // case, or (for a part of an object) whose object's folder it holds so: the org folds letter case in
    // these names, so writing the row would give one component a second copy. `component` is its path
    // below main/default; `location` is where the row is written (where the target keeps it, else its new
    // place), whose path ends as `component` does.
    std::optional<std::string> other_letter_case(const domain::ComponentKey& key, std::string_view component,
                                                 std::string_view location) const;

    // The failure of a new component at `destination` whose folder the target holds under two spellings on
    // its way ("force-app" and "Force-App"): written into either, the branch would hold both folders with
    // components in them, which a file system folding letter case keeps as one. None otherwise.
    std::optional<std::string> two_spellings(std::string_view type, std::string_view name,
                                             std::string_view destination) const;

    // The sentence of a component the target holds at `kept` under a name that differs only in letter case
    // from the one this deploy writes at `written` (`canonical` below main/default), named as the project
    // file spells its package directory. Where the kept name (and the package directory it lies in) differs
    // from it only in Unicode normalisation, the sentence says so and shows both by their code points.
    std::string other_letter_case_sentence(std::string_view type, std::string_view name,
                                           const git::ComponentLocation& kept, std::string_view written,
                                           std::string_view canonical) const;
    // The same of a place named in words (a member "{name} in {document}"), which a commit holds when
    // `committed` says so; `normalisation` when the two differ only in Unicode normalisation.
    std::string other_letter_case_sentence(std::string_view type, std::string_view name, std::string_view kept,
                                           std::string_view written, bool committed, bool normalisation) const;

private:
    const TargetPlaces& places_;
    std::string_view branch_;
};

}  // namespace ambrel::deployment::git_deploy
