// A structural check of OpenAPI 3.0 and 3.1 documents, for the tests of the served reference
// documents: the members each object may have and must have, the kinds of their values,
// operations with responses that carry descriptions, parameters and request bodies in their
// shapes, security requirements that name declared schemes, schemas with known keywords and
// types, and every "$ref" resolving inside the document; and a check of one answer against a
// schema of such a document.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace wendrix::testing {

// The problems found, each with the JSON pointer of where it is; empty for a sound document.
std::vector<std::string> CheckOpenAPI(const nlohmann::json& doc);

// The problems of a value (an answer of the server) held against a schema of the document,
// such as {"$ref": "#/components/schemas/X"}: each with the JSON pointer of where it is in the
// value; empty when the schema describes it. Members the schema does not describe count.
std::vector<std::string> CheckValue(const nlohmann::json& doc, const nlohmann::json& schema,
                                    const nlohmann::json& value);

}  // namespace wendrix::testing
