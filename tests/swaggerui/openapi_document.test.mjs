// The API document and the page initializer, read as a client would read
// them: the document parsed as YAML and validated as OpenAPI 3.1, field by
// field; the initializer run against a stand-in for the page's globals.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import vm from "node:vm";
import { parseDocument, isMap, isScalar, Scalar } from "yaml";
import { Validator } from "@seriousme/openapi-schema-validator";

const root = fileURLToPath(new URL("../../", import.meta.url));
const documentText = readFileSync(root + "openapi.yaml", "latin1");
const initializerText = readFileSync(root + "swagger-initializer.js", "latin1");
const doc = parseDocument(documentText);
const api = doc.toJS();

function keys(node) {
  assert.ok(isMap(node), "expected a mapping");
  return node.items.map((pair) => pair.key.value);
}

function node(...path) {
  return doc.getIn(path, true);
}

function checkPlainText(text, lines) {
  assert.match(text, /^[\x20-\x7e\n]*$/, "plain printable ASCII and line feeds only");
  assert.ok(text.endsWith("\n"), "last line ends with a line feed");
  assert.equal(text.split("\n").length - 1, lines);
}

function multiLine(value, lines, path) {
  const n = node(...path);
  assert.equal(n.type, Scalar.BLOCK_LITERAL, `${path.join(".")} is a literal block`);
  assert.ok(!n.value.endsWith("\n"), `${path.join(".")} has its final line break stripped`);
  assert.equal(n.value.split("\n").length, lines, `${path.join(".")} has ${lines} lines`);
  assert.equal(n.value, value);
}

const textPlain = { "text/plain": { schema: { type: "string" } } };
const binary = { "application/octet-stream": { schema: { type: "string", format: "binary" } } };
const idRef = [{ $ref: "#/components/parameters/ArtifactId" }];

test("document is plain ASCII with two-space indentation", () => {
  checkPlainText(documentText, 80);
  for (const line of documentText.split("\n")) {
    const indent = line.match(/^ */)[0].length;
    assert.equal(indent % 2, 0, `indentation of ${JSON.stringify(line)}`);
  }
  assert.deepEqual(doc.errors, []);
  assert.deepEqual(doc.warnings, []);
});

test("document validates as OpenAPI 3.1", async () => {
  const validator = new Validator();
  const result = await validator.validate(api);
  assert.equal(validator.version, "3.1");
  assert.deepEqual(result.errors, undefined);
  assert.equal(result.valid, true);
});

test("top level and info", () => {
  assert.deepEqual(keys(doc.contents), ["openapi", "info", "paths", "components"]);
  assert.equal(api.openapi, "3.1.0");
  assert.deepEqual(keys(node("info")), ["title", "version", "description"]);
  assert.equal(api.info.title, "CI/CD Temporary Cribwell API");
  assert.equal(api.info.version, "1.0.0");
  assert.equal(node("info", "version").type, Scalar.QUOTE_DOUBLE);
  multiLine(api.info.description, 3, ["info", "description"]);
  assert.match(api.info.description, /lifetime of one CI\/CD pipeline run/);
  assert.match(api.info.description, /no TLS and no authentication/);
  assert.match(api.info.description, /15 minutes after its most recent upload/);
  assert.deepEqual(keys(node("paths")), ["/artifact"]);
  assert.deepEqual(keys(node("paths", "/artifact")), ["get", "post"]);
  assert.deepEqual(keys(node("components")), ["parameters"]);
  assert.deepEqual(keys(node("components", "parameters")), ["ArtifactId"]);
});

test("download operation", () => {
  const get = api.paths["/artifact"].get;
  assert.deepEqual(keys(node("paths", "/artifact", "get")),
                   ["operationId", "summary", "description", "parameters", "responses"]);
  assert.equal(get.operationId, "getArtifact");
  assert.equal(get.summary, "Download an artifact");
  multiLine(get.description, 2, ["paths", "/artifact", "get", "description"]);
  assert.match(get.description, /Content-Type/);
  assert.match(get.description, /any number of times until it expires/);
  assert.deepEqual(get.parameters, idRef);
  const responses = node("paths", "/artifact", "get", "responses");
  assert.deepEqual(keys(responses), ["200", "400", "404"]);
  for (const pair of responses.items) assert.equal(pair.key.type, Scalar.QUOTE_DOUBLE);
  assert.deepEqual(get.responses["200"], { description: "Artifact content.", content: binary });
  assert.match(get.responses["400"].description, /id.*missing or invalid/);
  assert.deepEqual(get.responses["400"].content, textPlain);
  assert.match(get.responses["404"].description, /expired/);
  assert.deepEqual(get.responses["404"].content, textPlain);
});

test("upload operation", () => {
  const post = api.paths["/artifact"].post;
  assert.deepEqual(keys(node("paths", "/artifact", "post")),
                   ["operationId", "summary", "description", "parameters", "requestBody", "responses"]);
  assert.equal(post.operationId, "uploadArtifact");
  assert.equal(post.summary, "Upload or overwrite an artifact");
  multiLine(post.description, 2, ["paths", "/artifact", "post", "description"]);
  assert.match(post.description, /overwrites its content and resets its 15-minute expiry/);
  assert.deepEqual(post.parameters, idRef);
  assert.deepEqual(post.requestBody, { required: true, content: binary });
  const responses = node("paths", "/artifact", "post", "responses");
  assert.deepEqual(keys(responses), ["201", "200", "400", "500"]);
  for (const pair of responses.items) assert.equal(pair.key.type, Scalar.QUOTE_DOUBLE);
  assert.deepEqual(keys(node("paths", "/artifact", "post", "responses", "201")), ["description"]);
  assert.deepEqual(keys(node("paths", "/artifact", "post", "responses", "200")), ["description"]);
  assert.match(post.responses["201"].description, /new artifact/);
  assert.match(post.responses["200"].description, /overwritten.*TTL/);
  assert.deepEqual(post.responses["400"], api.paths["/artifact"].get.responses["400"]);
  assert.match(post.responses["500"].description, /could not be stored/);
  assert.deepEqual(post.responses["500"].content, textPlain);
});

test("the id parameter and its pattern", () => {
  const p = api.components.parameters.ArtifactId;
  assert.deepEqual(keys(node("components", "parameters", "ArtifactId")),
                   ["name", "in", "required", "description", "schema"]);
  assert.equal(p.name, "id");
  assert.equal(p.in, "query");
  assert.equal(p.required, true);
  assert.ok(!p.description.includes("\n"));
  assert.match(p.description, /file name on disk/);
  assert.deepEqual(keys(node("components", "parameters", "ArtifactId", "schema")), ["type", "pattern"]);
  assert.equal(p.schema.type, "string");
  assert.equal(node("components", "parameters", "ArtifactId", "schema", "pattern").type,
               Scalar.QUOTE_DOUBLE);
  assert.ok(documentText.includes(String.raw`pattern: "^(?!\\.{1,2}$)[^/\\x00-\\x1F\\x7F]{1,128}$"`));
  assert.equal(p.schema.pattern, String.raw`^(?!\.{1,2}$)[^/\x00-\x1F\x7F]{1,128}$`);

  const id = new RegExp(p.schema.pattern, "u");
  for (const ok of ["a", "build-42.tgz", "...", ".a", "a b", "x".repeat(128), "\u00e9".repeat(128)]) {
    assert.ok(id.test(ok), `accepts ${JSON.stringify(ok)}`);
  }
  for (const bad of ["", ".", "..", "a/b", "a\u0000", "\u001f", "a\u007f", "x".repeat(129)]) {
    assert.ok(!id.test(bad), `refuses ${JSON.stringify(bad)}`);
  }
});

test("nothing beyond the described fields", () => {
  for (const key of ["servers", "tags", "security", "externalDocs", "webhooks"]) {
    assert.ok(!(key in api), key);
  }
  const text = JSON.stringify(api);
  for (const word of ["securitySchemes", "schemas", "example", "headers"]) {
    assert.ok(!text.includes(`"${word}"`), word);
  }
});

test("initializer creates the UI with the service's options", () => {
  checkPlainText(initializerText, 10);
  assert.equal(initializerText.length, 301);
  let options;
  const apis = { name: "apis" };
  const downloadUrl = { name: "DownloadUrl" };
  const standalone = { name: "StandalonePreset" };
  const instance = { name: "ui" };
  const SwaggerUIBundle = (o) => {
    options = o;
    return instance;
  };
  SwaggerUIBundle.presets = { apis };
  SwaggerUIBundle.plugins = { DownloadUrl: downloadUrl };
  const window = {};
  vm.runInNewContext(initializerText, { window, SwaggerUIBundle, SwaggerUIStandalonePreset: standalone });
  assert.equal(options, undefined, "nothing runs before the page has loaded");
  assert.equal(typeof window.onload, "function");
  window.onload();
  assert.deepEqual(Object.keys(options), ["url", "dom_id", "deepLinking", "presets", "plugins", "layout"]);
  assert.equal(options.url, "/openapi.yaml");
  assert.equal(options.dom_id, "#swagger-ui");
  assert.equal(options.deepLinking, true);
  assert.equal(options.presets.length, 2);
  assert.equal(options.presets[0], apis);
  assert.equal(options.presets[1], standalone);
  assert.equal(options.plugins.length, 1);
  assert.equal(options.plugins[0], downloadUrl);
  assert.equal(options.layout, "StandaloneLayout");
  assert.equal(window.ui, instance);
});
