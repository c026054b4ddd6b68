#pragma once

// The fixture of the tests that read a project whose components lie all over its package directory
// (support/spread_project.hpp), committed as the branch "main" of a real repository.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "git/component_listing.hpp"
#include "git/container_documents.hpp"
#include "git/materialize.hpp"
#include "git/reader.hpp"
#include "git_helpers.hpp"
#include "metadata_types/metadata_type.hpp"
#include "support/git_repo.hpp"
#include "support/spread_project.hpp"
#include "support/test_paths.hpp"

namespace ambrel::git::test {

using Texts = std::vector<std::string>;

inline metadata_types::MetadataType type_named(std::string_view name) {
    for (const metadata_types::MetadataType type : metadata_types::all_metadata_types()) {
        if (!type.is_data_record() && type.wire_id() == name) return type;
    }
    ADD_FAILURE() << name;
    return metadata_types::MetadataType::ApexClass;
}

class SpreadProjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        AMBREL_REQUIRE_GIT();
        repo_ = std::make_unique<testing::GitRepo>(dir_.path(), "spread");
        testing::spread::write_project(*repo_);
        repo_->commit_all("project");
    }

    // The reader of the committed branch (at its commit, as a compare reads it), or of the working tree.
    std::unique_ptr<GitContentReader> reader(bool from_ref) const {
        return std::make_unique<GitContentReader>(logged_.gateway, repo_->path(),
                                                  from_ref ? std::optional<std::string>(repo_->head()) : std::nullopt,
                                                  std::string("main"));
    }

    // Every component of the project, as a selection.
    static Selection everything() {
        Selection selection;
        for (const auto& [type, names] : testing::spread::components()) {
            selection[type_named(type)].insert(names.begin(), names.end());
        }
        return selection;
    }

    testing::TempDir dir_;
    std::unique_ptr<testing::GitRepo> repo_;
    LoggedGateway logged_;
    ContainerDocuments documents_ = metadata_container_documents();
};

}  // namespace ambrel::git::test
