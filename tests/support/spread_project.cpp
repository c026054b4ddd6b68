/*
 * Builds an SFDX project and the matching org as maps from path to file text, and writes either
 * one to disk. The project map is filled once, on the first call, from fixed strings and small
 * helpers that generate class, label and field texts. The org map is derived from it: class,
 * trigger and bundle files are looked up by project path and stored again under org paths, so both
 * sides hold the same bytes, while the labels are joined into one new document. The disk is
 * touched only by the two write functions at the end.
 */
#include "support/spread_project.hpp"

#include <fstream>

namespace ambrel::testing::spread {
namespace {

// A compile-time constant, so it is ready when the bundle and trigger metadata strings below are
// built from it at program start.
constexpr std::string_view kNs = "http://soap.sforce.com/2006/04/metadata";

// The text takes no name, so the metadata files of all classes are identical and only the bodies
// tell classes apart.
std::string class_meta() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ApexClass xmlns=\"" + std::string(kNs) +
           "\">\n    <apiVersion>65.0</apiVersion>\n    <status>Active</status>\n</ApexClass>\n";
}

// The generated method returns the length of the name, so Households returns 10 and TDTM_Runnable
// 13. The same name always gives the same bytes.
std::string class_body(std::string_view name) {
    return "public with sharing class " + std::string(name) +
           " {\n    public static Integer size() {\n        return " + std::to_string(name.size()) + ";\n    }\n}\n";
}

// Labels appear in the order given, and an empty list gives a document with no labels. Names and
// values go in without XML escaping, so they must not hold characters such as & or <.
std::string labels_document(const std::vector<std::pair<std::string, std::string>>& labels) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CustomLabels xmlns=\"" + std::string(kNs) + "\">\n";
    for (const auto& [name, value] : labels) {
        text += "    <labels>\n        <fullName>" + name +
                "</fullName>\n        <language>en_US</language>\n        <protected>false</protected>\n"
                "        <shortDescription>" +
                name + "</shortDescription>\n        <value>" + value + "</value>\n    </labels>\n";
    }
    return text + "</CustomLabels>\n";
}

// The label pairs are shared so that the project, which splits them over two folders, and the org,
// which joins them, give each label the same text.
const std::pair<std::string, std::string> kGreeting{"Greeting", "Hello"};
const std::pair<std::string, std::string> kFarewell{"Farewell", "Goodbye"};
const std::pair<std::string, std::string> kTdtmLabel{"TDTM_Label", "Trigger handler"};

std::string field_document(std::string_view name, std::string_view type) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CustomField xmlns=\"" + std::string(kNs) +
           "\">\n    <fullName>" + std::string(name) + "</fullName>\n    <label>" + std::string(name) +
           "</label>\n    <type>" + std::string(type) + "</type>\n</CustomField>\n";
}

const std::string kBundleJs =
    "import { LightningElement, api } from 'lwc';\n\nexport default class BrokerCard extends "
    "LightningElement {\n    @api recordId;\n}\n";
const std::string kBundleHtml = "<template>\n    <lightning-card title=\"Broker\"></lightning-card>\n</template>\n";
const std::string kBundleMeta = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LightningComponentBundle xmlns=\"" +
                                std::string(kNs) +
                                "\">\n    <apiVersion>65.0</apiVersion>\n    <isExposed>true</isExposed>\n"
                                "</LightningComponentBundle>\n";
const std::string kTriggerBody = "trigger TDTM_Account on Account (before insert, after insert) {\n}\n";
const std::string kTriggerMeta =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ApexTrigger xmlns=\"" + std::string(kNs) +
    "\">\n    <apiVersion>65.0</apiVersion>\n    <status>Active</status>\n</ApexTrigger>\n";

}  // namespace

// The first call runs the lambda and later calls return the same map, so a test that needs a
// variant must change a copy. Call it only once main has begun: it reads the namespace-scope
// strings above, which another source file's static initialiser could find not yet built.
const Files& project_files() {
    static const Files files = [] {
        Files out;
        out["sfdx-project.json"] =
            "{\n  \"packageDirectories\": [{ \"path\": \"force-app\", \"default\": true }],\n"
            "  \"sourceApiVersion\": \"65.0\"\n}\n";
        out[".forceignore"] =
            "# List files or directories below to ignore them when running force:source:push and pull\n"
            "package.xml\n\n# LWC configuration files\n**/jsconfig.json\n**/.eslintrc.json\n\n# LWC Jest\n"
            "**/__tests__/**\n";
        const std::string tdtm_class(kTdtmClassPath);
        const std::string domain_class(kDomainClassPath);
        const std::string default_class = "force-app/main/default/classes/AccountService.cls";
        // Each pair holds an owned path and a view of the name; all three need the same type for
        // the braced list to compile.
        for (const auto& [path, name] : {std::pair{tdtm_class, kTdtmClass}, std::pair{domain_class, kDomainClass},
                                         std::pair{default_class, kDefaultClass}}) {
            out[path] = class_body(name);
            out[path + "-meta.xml"] = class_meta();
        }
        out[std::string(kTriggerPath)] = kTriggerBody;
        out[std::string(kTriggerPath) + "-meta.xml"] = kTriggerMeta;
        const std::string bundle(kBundleFolder);
        out[bundle + "/brokerCard.js"] = kBundleJs;
        out[bundle + "/brokerCard.html"] = kBundleHtml;
        out[bundle + "/brokerCard.js-meta.xml"] = kBundleMeta;
        // This test and the data file after it lie inside the bundle's own folder, so only the
        // __tests__ pattern of the .forceignore separates them from the bundle's files.
        out[std::string(kBundleTestPath)] =
            "import { createElement } from 'lwc';\nimport BrokerCard from 'c/brokerCard';\n\ndescribe('c-broker-card', "
            "() "
            "=> {\n    it('renders', () => {\n        expect(createElement('c-broker-card', { is: BrokerCard "
            "})).toBeTruthy();\n"
            "    });\n});\n";
        out[bundle + "/__tests__/data/broker.json"] = "{ \"Name\": \"Caroline Kingsley\" }\n";
        // These two configuration files lie beside the bundle folder, not in it, and are matched
        // by file name in the .forceignore.
        out["force-app/main/lwcComponentLibrary/lwc/jsconfig.json"] =
            "{ \"compilerOptions\": { \"experimentalDecorators\": true } }\n";
        out["force-app/main/lwcComponentLibrary/lwc/.eslintrc.json"] =
            "{ \"extends\": [\"@salesforce/eslint-config-lwc/recommended\"] }\n";
        out["force-app/main/default/objects/Broker__c/Broker__c.object-meta.xml"] =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CustomObject xmlns=\"" + std::string(kNs) +
            "\">\n    <label>Broker</label>\n    <pluralLabel>Brokers</pluralLabel>\n    <nameField>\n        "
            "<label>Broker Name</label>\n        <type>Text</type>\n    </nameField>\n    "
            "<deploymentStatus>Deployed</deploymentStatus>\n    "
            "<sharingModel>ReadWrite</sharingModel>\n</CustomObject>\n";
        out["force-app/main/default/objects/Broker__c/fields/Email__c.field-meta.xml"] =
            field_document("Email__c", "Email");
        // The path repeats objects/Broker__c below main/sales, where no object definition lies;
        // the definition is the one below main/default.
        out[std::string(kFieldElsewherePath)] = field_document("Rating__c", "Number");
        out["force-app/main/default/labels/CustomLabels.labels-meta.xml"] = labels_document({kGreeting, kFarewell});
        // Both label files are named CustomLabels, so only the folder tells them apart and neither
        // holds all three labels.
        out[std::string(kTdtmLabelsPath)] = labels_document({kTdtmLabel});
        out["force-app/main/default/staticresources/apexDocs.resource-meta.xml"] =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<StaticResource xmlns=\"" + std::string(kNs) +
            "\">\n    <cacheControl>Public</cacheControl>\n    <contentType>application/zip</contentType>\n"
            "</StaticResource>\n";
        // Has the suffix and the metadata file of an Apex class but is content of the apexDocs
        // static resource; components() does not list Example as a class.
        out["force-app/main/default/staticresources/apexDocs/Example.cls"] = class_body("Example");
        out["force-app/main/default/staticresources/apexDocs/Example.cls-meta.xml"] = class_meta();
        out["force-app/test/jest-mocks/lightning/navigation.js"] = "export const CurrentPageReference = jest.fn();\n";
        // Unlike the other class files, this one gets no metadata file beside it.
        out["force-app/test/mocks/MockHttp.cls"] = class_body("MockHttp");
        return out;
    }();
    return files;
}

// The lists are written by hand, not derived from project_files(). Names within a type are in
// ascending order, such as AccountService, Households, TDTM_Runnable.
const std::map<std::string, std::vector<std::string>>& components() {
    static const std::map<std::string, std::vector<std::string>> names{
        {"ApexClass", {std::string(kDefaultClass), std::string(kDomainClass), std::string(kTdtmClass)}},
        {"ApexTrigger", {std::string(kTrigger)}},
        {"LightningComponentBundle", {std::string(kBundle)}},
        {"CustomObject", {std::string(kObject)}},
        {"CustomField", {std::string(kObject)}},
        {"CustomLabel", {"Farewell", "Greeting", "TDTM_Label"}},
    };
    return names;
}

Files org_files() {
    const Files& project = project_files();
    Files out;
    // The folder is passed in rather than taken from the project path, because the org layout is
    // fixed by type: force-app/main/domain/Households.cls becomes
    // ApexClass/Households/classes/Households.cls.
    const auto copy_class = [&](std::string_view type, std::string_view name, const std::string& path,
                                std::string_view folder, std::string_view suffix) {
        const std::string base = std::string(type) + "/" + std::string(name) + "/" + std::string(folder) + "/" +
                                 std::string(name) + "." + std::string(suffix);
        // A path the project does not hold makes at() throw, so a renamed project file stops the
        // test instead of yielding an empty org file.
        out[base] = project.at(path);
        out[base + "-meta.xml"] = project.at(path + "-meta.xml");
    };
    copy_class("ApexClass", kTdtmClass, std::string(kTdtmClassPath), "classes", "cls");
    copy_class("ApexClass", kDomainClass, std::string(kDomainClassPath), "classes", "cls");
    // This path must stay equal to the one project_files() uses for the same class.
    copy_class("ApexClass", kDefaultClass, "force-app/main/default/classes/AccountService.cls", "classes", "cls");
    copy_class("ApexTrigger", kTrigger, std::string(kTriggerPath), "triggers", "trigger");
    // Naming the three files keeps the bundle's tests out of the org.
    for (const std::string_view file : {"brokerCard.js", "brokerCard.html", "brokerCard.js-meta.xml"}) {
        out["LightningComponentBundle/brokerCard/lwc/brokerCard/" + std::string(file)] =
            project.at(std::string(kBundleFolder) + "/" + std::string(file));
    }
    // The org keeps every label in its one CustomLabels document.
    const std::string labels = labels_document({kGreeting, kFarewell, kTdtmLabel});
    // Each label member gets the whole document with all three labels, so these files are equal to
    // one another but to neither label file of the project.
    for (const std::string_view name : {"Farewell", "Greeting", "TDTM_Label"}) {
        out["CustomLabel/" + std::string(name) + "/labels/CustomLabels.labels-meta.xml"] = labels;
    }
    return out;
}

void write_project(const GitRepo& repo) {
    for (const auto& [path, content] : project_files()) repo.write(path, content);
}

void write_org(const std::filesystem::path& folder) {
    for (const auto& [path, content] : org_files()) {
        const std::filesystem::path file = folder / path;
        // Many files share a folder; creating one that already exists is no error.
        std::filesystem::create_directories(file.parent_path());
        // The temporary stream closes at the end of the statement, so each file is flushed before
        // the next begins. Binary mode keeps the bytes as they are in the map.
        std::ofstream(file, std::ios::binary) << content;
    }
}

}  // namespace ambrel::testing::spread
