/*
 * Sends a metadata type to the reader that serves it, for reading and for finding, and turns a
 * reader's error into display text. The first choice is a switch on the type's kind; kinds without
 * a reader of their own go on to a second choice by content format: container document, object
 * child, and otherwise generic. Both choices are written out once for reading and once for
 * finding, so a change to one side needs the same change on the other.
 */
#include "metadata/readers/component_reading.hpp"

#include "metadata/layout/layout_model.hpp"
#include "metadata/readers/apex_reader.hpp"
#include "metadata/readers/bundle_reader.hpp"
#include "metadata/readers/container_child_reader.hpp"
#include "metadata/readers/custom_field_reader.hpp"
#include "metadata/readers/flow_reader.hpp"
#include "metadata/readers/generic_reader.hpp"
#include "metadata/readers/object_child_reader.hpp"
#include "metadata/readers/object_reader.hpp"
#include "metadata_types/type_descriptor.hpp"
#include "support/programming_error.hpp"

namespace ambrel::metadata::readers {

namespace {

// Looks into the descriptor, so the type must have one; `read_components` and `find_components`
// return for record data before they get here.
bool is_container_type(metadata_types::MetadataType type) {
    return std::holds_alternative<metadata_types::ContentFormat::ContainerDocument>(
        type.descriptor().content_format.value);
}

// A format without a decomposed template yields null and counts as no object child, which is why
// the pointer is tested before the variant is looked at.
bool is_object_child_type(metadata_types::MetadataType type) {
    const metadata_types::PathTemplate* path_template = type.descriptor().content_format.decomposed_template();
    return path_template != nullptr &&
           std::holds_alternative<metadata_types::PathTemplate::ObjectChild>(path_template->value);
}

// A document's error names the kind of document it is, whichever reader met it.
std::unexpected<ComponentReadingFailure> reading_failure(metadata_types::MetadataType type, FieldReadError error) {
    return std::unexpected(ComponentReadingFailure{std::move(error).of_kind(document_kind(type)).message()});
}

// Bridges the two error types: a value is moved through untouched, whether it holds read or merely
// found components, and an error is reduced to its text.
template <class T>
std::expected<T, ComponentReadingFailure> finished(metadata_types::MetadataType type,
                                                   std::expected<T, FieldReadError> result) {
    if (!result) return reading_failure(type, std::move(result.error()));
    return std::move(*result);
}

}  // namespace

std::expected<std::vector<domain::MetadataComponent>, FieldReadError> read_generic_components(
    metadata_types::MetadataType type, const std::filesystem::path& source_root) {
    return read_generic_components(type, DiskSourceTree(source_root));
}

std::expected<std::vector<domain::MetadataComponent>, FieldReadError> read_generic_components(
    metadata_types::MetadataType type, const SourceTree& tree, const SkippedNames* skipped) {
    // The choice rests on the content format alone, and the generic reader is the fallback: a
    // further format ends up there unless a test for it is put before the last line.
    if (is_container_type(type)) return ContainerChildMetadataReader::read(type, tree);
    if (is_object_child_type(type)) return ObjectChildMetadataReader::read(type, tree, skipped);
    return GenericMetadataReader::read(type, tree, skipped);
}

std::expected<std::vector<domain::MetadataComponent>, ComponentReadingFailure> read_components(
    metadata_types::MetadataType type, const std::filesystem::path& source_root) {
    // A record-data type is refused before anything is touched.
    if (type.kind() == metadata_types::MetadataType::Kind::DataRecord) {
        return std::unexpected(ComponentReadingFailure{std::string(kRecordDataNotMetadataMessage)});
    }
    return read_components(type, DiskSourceTree(source_root));
}

std::expected<std::vector<domain::MetadataComponent>, ComponentReadingFailure> read_components(
    metadata_types::MetadataType type, const SourceTree& tree, const SkippedNames* skipped) {
    using Kind = metadata_types::MetadataType::Kind;
    // There is no default case, so a compiler that warns about unhandled enumerators points here
    // when a kind is added.
    switch (type.kind()) {
        case Kind::DataRecord:
            return std::unexpected(ComponentReadingFailure{std::string(kRecordDataNotMetadataMessage)});
        case Kind::CustomField: {
            // This reader returns field definitions and not components, so the result is converted
            // here by hand instead of passing through `finished`.
            auto definitions = CustomFieldMetadataReader::read(tree, skipped);
            if (!definitions) return reading_failure(type, std::move(definitions.error()));
            std::vector<domain::MetadataComponent> components;
            components.reserve(definitions->size());
            for (const domain::CustomFieldDefinition& definition : *definitions) {
                components.push_back(definition.to_component());
            }
            return components;
        }
        case Kind::CustomObject:
        case Kind::CustomMetadataType:
        case Kind::PlatformEvent: return finished(type, CustomObjectMetadataReader::read(type, tree, skipped));
        case Kind::ApexClass:
        case Kind::ApexTrigger:
        case Kind::ApexPage: return finished(type, ApexBodyReader::read(type, tree, skipped));
        case Kind::LightningComponentBundle:
        case Kind::AuraDefinitionBundle: return finished(type, BundleReader::read(type, tree, skipped));
        case Kind::Layout: return finished(type, layout::LayoutMetadataReader::read(tree, skipped));
        case Kind::Flow: return finished(type, FlowMetadataReader::read(tree, skipped));
        case Kind::ProductBundle:
        case Kind::ConstraintModel:
        case Kind::Generic: return finished(type, read_generic_components(type, tree, skipped));
    }
    // Reached only when the kind holds a value outside the cases above. That is a programming
    // error, so it is not returned as a reading failure.
    support::fail_precondition("read_components: a metadata type of an unknown kind");
}

std::expected<std::vector<FoundComponent>, ComponentReadingFailure> find_components(metadata_types::MetadataType type,
                                                                                    const SourceTree& tree) {
    using Kind = metadata_types::MetadataType::Kind;
    switch (type.kind()) {
        case Kind::DataRecord:
            // The same refusal as in `read_components`, given before the descriptor is asked for.
            return std::unexpected(ComponentReadingFailure{std::string(kRecordDataNotMetadataMessage)});
        case Kind::CustomField: return finished(type, CustomFieldMetadataReader::find(tree));
        case Kind::CustomObject:
        case Kind::CustomMetadataType:
        case Kind::PlatformEvent: return finished(type, CustomObjectMetadataReader::find(tree));
        case Kind::ApexClass:
        case Kind::ApexTrigger:
        case Kind::ApexPage: return finished(type, ApexBodyReader::find(type, tree));
        case Kind::LightningComponentBundle:
        case Kind::AuraDefinitionBundle: return finished(type, BundleReader::find(type, tree));
        case Kind::Layout: return finished(type, layout::LayoutMetadataReader::find(tree));
        case Kind::Flow: return finished(type, FlowMetadataReader::find(tree));
        case Kind::ProductBundle:
        case Kind::ConstraintModel:
        case Kind::Generic:
            // An empty success, not an error. It does not show that the type has no members, since
            // reading the same tree may still give some.
            if (is_container_type(type)) return std::vector<FoundComponent>{};
            // These tests follow the order in `read_generic_components`, so a type is found by the
            // same reader that would read it.
            if (is_object_child_type(type)) return finished(type, ObjectChildMetadataReader::find(type, tree));
            return finished(type, GenericMetadataReader::find(type, tree));
    }
    support::fail_precondition("find_components: a metadata type of an unknown kind");
}

}  // namespace ambrel::metadata::readers
