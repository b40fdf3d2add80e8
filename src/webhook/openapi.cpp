// The webhook payload documents, written out once.
#include "webhook/openapi.h"

namespace wendrix::webhook {

namespace {

constexpr std::string_view kOpenAPI = R"({
  "openapi": "3.1.0",
  "info": {
    "title": "Wendrix webhook payloads",
    "version": "1",
    "description": "The JSON bodies a webhook with an empty body template sends."
  },
  "webhooks": {
    "push": {"post": {"requestBody": {"content": {"application/json": {"schema": {"$ref": "#/components/schemas/Push"}}}}, "responses": {"2XX": {"description": "Delivered"}}}},
    "pipeline": {"post": {"requestBody": {"content": {"application/json": {"schema": {"$ref": "#/components/schemas/Pipeline"}}}}, "responses": {"2XX": {"description": "Delivered"}}}},
    "merge_request": {"post": {"requestBody": {"content": {"application/json": {"schema": {"$ref": "#/components/schemas/MergeRequest"}}}}, "responses": {"2XX": {"description": "Delivered"}}}},
    "release": {"post": {"requestBody": {"content": {"application/json": {"schema": {"$ref": "#/components/schemas/Release"}}}}, "responses": {"2XX": {"description": "Delivered"}}}},
    "issue": {"post": {"requestBody": {"content": {"application/json": {"schema": {"$ref": "#/components/schemas/Issue"}}}}, "responses": {"2XX": {"description": "Delivered"}}}}
  },
  "components": {
    "schemas": {
      "Project": {"type": "object", "properties": {"id": {"type": "integer"}, "path": {"type": "string"}, "url": {"type": "string"}}},
      "User": {"type": "object", "properties": {"id": {"type": "integer"}, "username": {"type": "string"}}},
      "Push": {"type": "object", "properties": {"event": {"const": "push"}, "project": {"$ref": "#/components/schemas/Project"}, "user": {"$ref": "#/components/schemas/User"}, "ref": {"type": "string"}, "before": {"type": "string"}, "after": {"type": "string"}}},
      "Pipeline": {"type": "object", "properties": {"event": {"const": "pipeline"}, "project": {"$ref": "#/components/schemas/Project"}, "id": {"type": "integer"}, "ref": {"type": "string"}, "sha": {"type": "string"}, "status": {"type": "string"}, "jobs": {"type": "array", "items": {"type": "object", "properties": {"id": {"type": "integer"}, "name": {"type": "string"}, "status": {"type": "string"}, "log": {"type": "string"}}}}}},
      "MergeRequest": {"type": "object", "properties": {"event": {"const": "merge_request"}, "project": {"$ref": "#/components/schemas/Project"}, "iid": {"type": "integer"}, "title": {"type": "string"}, "state": {"type": "string"}, "source_branch": {"type": "string"}, "target_branch": {"type": "string"}}},
      "Release": {"type": "object", "properties": {"event": {"const": "release"}, "project": {"$ref": "#/components/schemas/Project"}, "tag": {"type": "string"}, "name": {"type": "string"}, "url": {"type": "string"}}},
      "Issue": {"type": "object", "properties": {"event": {"const": "issue"}, "project": {"$ref": "#/components/schemas/Project"}, "iid": {"type": "integer"}, "title": {"type": "string"}, "state": {"type": "string"}, "action": {"type": "string"}}}
    }
  }
}
)";

}  // namespace

std::string_view OpenAPI() { return kOpenAPI; }

}  // namespace wendrix::webhook
