#pragma once

// An SFDX project shaped like large public projects, whose components lie all over the package
// directory rather than only below main/default: classes in "force-app/main/tdtm/classes/" and in a
// folder not named "classes" ("force-app/main/domain/"), a trigger in another folder, a Lightning web
// component in "force-app/main/lwcComponentLibrary/lwc/" with Jest tests and configuration files that
// the project's .forceignore excludes, an object whose definition lies below main/default and one of
// whose fields lies elsewhere, custom labels in two folders, a static resource holding a class file,
// and a folder of mocks. Also what an org holding the same components (never the tests) retrieves.

#include <map>
#include <string>
#include <vector>

#include "support/git_repo.hpp"

namespace ambrel::testing::spread {

inline constexpr std::string_view kTdtmClass = "TDTM_Runnable";
inline constexpr std::string_view kDomainClass = "Households";
inline constexpr std::string_view kDefaultClass = "AccountService";
inline constexpr std::string_view kTrigger = "TDTM_Account";
inline constexpr std::string_view kBundle = "brokerCard";
inline constexpr std::string_view kObject = "Broker__c";
inline constexpr std::string_view kBundleFolder = "force-app/main/lwcComponentLibrary/lwc/brokerCard";
inline constexpr std::string_view kTdtmClassPath = "force-app/main/tdtm/classes/TDTM_Runnable.cls";
inline constexpr std::string_view kDomainClassPath = "force-app/main/domain/Households.cls";
inline constexpr std::string_view kTriggerPath = "force-app/main/tdtm/triggers/TDTM_Account.trigger";
inline constexpr std::string_view kFieldElsewherePath =
    "force-app/main/sales/objects/Broker__c/fields/Rating__c.field-meta.xml";
inline constexpr std::string_view kTdtmLabelsPath = "force-app/main/tdtm/labels/CustomLabels.labels-meta.xml";
// The files the .forceignore excludes, and the files no component holds.
inline constexpr std::string_view kBundleTestPath =
    "force-app/main/lwcComponentLibrary/lwc/brokerCard/__tests__/brokerCard.test.js";

// Repository path -> bytes.
using Files = std::map<std::string, std::string>;

// Every file of the project.
const Files& project_files();
// The files an org holding the same components retrieves, laid out as the fake CLI's fixture orgs:
// "{type}/{member}/{path below main/default}".
Files org_files();
// The names per type of every component the project holds (what a listing of each type gives).
const std::map<std::string, std::vector<std::string>>& components();

// Writes the project into the repository's working tree (nothing is committed).
void write_project(const GitRepo& repo);
// Writes the org's files below `folder` ("{folder}/{type}/{member}/...").
void write_org(const std::filesystem::path& folder);

}  // namespace ambrel::testing::spread
