#pragma once

// What the retrieves of a compare's org sides said, turned into the review's words: every problem a
// warning naming the side's org, and every selected component a side did not give a reason that makes
// its row not comparable. Pure functions; never fail; safe on any thread. Texts:
//   "The retrieve from {alias} reported: {problem}." (a warning)
//   "The retrieve from {alias} did not give this component: {its words}." (a row that is not comparable)

#include <map>
#include <set>
#include <string_view>

#include "app/compare/compare_selection.hpp"
#include "dependency/warnings.hpp"
#include "domain/component_key.hpp"

namespace ambrel::app::compare {

inline constexpr std::string_view kRetrieveReportedFormat = "The retrieve from {} reported: {}";
inline constexpr std::string_view kNotRetrievedFormat = "The retrieve from {} did not give this component: {}";

// What the retrieves of the org sides said (an alias is empty for a side that is no org): every problem
// becomes a warning naming the side's org, but the target's words on a member it has not (the member
// is new to the target, and its row says so); every member of the working selection that a side did not
// give, but for a member the target has not, is returned with the reason of its row, which is not
// comparable. A problem names its member by type and name in quotes, or by the file it names
// (`members_of_file`); a type the retrieve calls unknown names every selected member of it. A CustomField
// entry named in quotes names an object, not a row: its member gets the warning alone. A file may name an
// object's fields as a whole: their key is CustomField with the object's name alone, which stands for
// each field row of that object.
std::map<domain::ComponentKey, std::string> apply_retrieve_reports(const RetrievedWorkspace& retrieved,
                                                                   const CompareSelection& working,
                                                                   std::string_view source_alias,
                                                                   std::string_view target_alias,
                                                                   dependency::WarningList& warnings);

// The members of the selection that a retrieve's file name stands for (forward slashes, no "/" at the
// end, perhaps below the retrieve's package folder, such as "unpackaged/classes/X.cls"). A member stands
// at each of its places below a package directory's "main/default": its files and its bundle's folder,
// read through its type's folder and suffixes (a file also under its name without "-meta.xml", as the
// Metadata API names it), and, for an object definition and every child the catalogue keeps in an object
// (fields, list views, record types, validation rules and the others), the object's file
// ("objects/X.object", "objects/X/X.object-meta.xml"). The file stands for the members whose place it is,
// lies in, or holds: an object's file for everything kept in the object, a bundle's folder or any of its
// files for the bundle, the folder "objects/X" for all of the object. A CustomField member names an
// object: a field's own file stands for that field (CustomField "X.F"), and the object's file or the
// folder of its fields for its fields as a whole (CustomField "X"). Names compare ignoring ASCII letter
// case, as the org folds them: "objects/x.object" names the member "X", and a field's own file names the
// field with the member's spelling of its object and the file's of the field.
std::set<domain::ComponentKey> members_of_file(const CompareSelection& working, std::string_view file);

}  // namespace ambrel::app::compare
