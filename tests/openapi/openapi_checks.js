"use strict";
// What the OpenAPI tests share: the document's own checks and the check of
// one recorded answer against it.
//
// Schemas are checked by Ajv under JSON Schema 2020-12 (the dialect of
// OpenAPI 3.1) from the document as written, not from a dereferenced copy:
// dereferencing merges a "$ref" with the keywords beside it, which changes
// what a schema such as {"$ref": A, "properties": {...}} means.

const fs = require("fs");

function needed(name) {
  try {
    return require(name);
  } catch (e) {
    throw new Error(`${name} is not installed next to ${__dirname}: run scripts/install_deps.sh ` +
                    `(it runs "npm ci" there)\n${e.message}`);
  }
}
const SwaggerParser = needed("@apidevtools/swagger-parser");
const Ajv2020 = needed("ajv/dist/2020");
const addFormats = needed("ajv-formats");

const METHODS = ["get", "put", "post", "delete", "options", "head", "patch", "trace"];
const SCHEMA_PREFIX = "#/components/schemas/";
const SCHEMA_ID = "urn:orva:openapi:schemas:";

function loadDocument(path) {
  return JSON.parse(fs.readFileSync(path, "utf8"));
}

function pointerGet(doc, ref) {
  if (!ref.startsWith("#/")) throw new Error(`only local references are used: ${ref}`);
  let node = doc;
  for (const raw of ref.slice(2).split("/")) {
    const key = decodeURIComponent(raw).replace(/~1/g, "/").replace(/~0/g, "~");
    if (node === null || typeof node !== "object" || !(key in node)) {
      throw new Error(`reference ${ref} points nowhere`);
    }
    node = node[key];
  }
  return node;
}

// An OpenAPI object that may be a Reference Object, followed to its target.
function resolved(doc, value) {
  let seen = 0;
  while (value && typeof value === "object" && typeof value.$ref === "string") {
    if (++seen > 20) throw new Error("reference loop");
    value = pointerGet(doc, value.$ref);
  }
  return value;
}

// A copy of `schema` whose references to component schemas name the Ajv
// resource each component is registered as.
function forAjv(schema) {
  if (Array.isArray(schema)) return schema.map(forAjv);
  if (schema === null || typeof schema !== "object") return schema;
  const out = {};
  for (const [key, value] of Object.entries(schema)) {
    if (key === "$ref" && typeof value === "string" && value.startsWith(SCHEMA_PREFIX)) {
      const rest = value.slice(SCHEMA_PREFIX.length);
      const slash = rest.indexOf("/");
      out.$ref = slash < 0 ? SCHEMA_ID + rest : SCHEMA_ID + rest.slice(0, slash) + "#" + rest.slice(slash);
    } else {
      out[key] = forAjv(value);
    }
  }
  return out;
}

// Ajv in strict mode (unknown keywords, malformed patterns and references
// that resolve to nothing are errors), with the document's component
// schemas registered and the formats checked. A component schema that is
// not a schema is named in `problems` and left out.
function ajvFor(doc, problems = []) {
  const ajv = new Ajv2020({ strict: true, strictTypes: false, allErrors: true });
  addFormats(ajv);
  // Keywords OpenAPI 3.1 adds to a Schema Object.
  ajv.addVocabulary(["discriminator", "xml", "externalDocs", "example"]);
  const schemas = (doc.components && doc.components.schemas) || {};
  for (const [name, schema] of Object.entries(schemas)) {
    try {
      ajv.addSchema({ ...forAjv(schema), $id: SCHEMA_ID + name });
    } catch (e) {
      problems.push(`${SCHEMA_PREFIX}${name}: ${e.message}`);
    }
  }
  return ajv;
}

// Every schema of the document with where it is: components, parameters,
// request bodies, answers and their headers.
function* schemasOf(doc) {
  const schemas = (doc.components && doc.components.schemas) || {};
  for (const name of Object.keys(schemas)) yield [`${SCHEMA_PREFIX}${name}`, { $ref: SCHEMA_PREFIX + name }];
  const contents = function* (where, content) {
    for (const [type, media] of Object.entries(content || {})) {
      if (media && media.schema !== undefined) yield [`${where} ${type}`, media.schema];
    }
  };
  const headers = function* (where, list) {
    for (const [name, header] of Object.entries(list || {})) {
      const h = resolved(doc, header);
      if (h && h.schema !== undefined) yield [`${where} header ${name}`, h.schema];
    }
  };
  for (const [path, rawItem] of Object.entries(doc.paths || {})) {
    const item = resolved(doc, rawItem);
    for (const method of METHODS) {
      const op = item[method];
      if (!op) continue;
      const where = `${method.toUpperCase()} ${path}`;
      for (const p of [...(item.parameters || []), ...(op.parameters || [])]) {
        const param = resolved(doc, p);
        if (param.schema !== undefined) yield [`${where} parameter ${param.name}`, param.schema];
      }
      if (op.requestBody) yield* contents(`${where} request`, resolved(doc, op.requestBody).content);
      for (const [status, raw] of Object.entries(op.responses || {})) {
        const response = resolved(doc, raw);
        yield* contents(`${where} ${status}`, response.content);
        yield* headers(`${where} ${status}`, response.headers);
      }
    }
  }
}

// What is wrong with the document; empty when nothing is. The structure is
// checked by swagger-parser against the OpenAPI 3.1 schema (which leaves
// Schema Objects alone), then every schema by Ajv, then what neither looks
// at: path parameters, operation ids and security requirements.
async function documentProblems(doc) {
  const problems = [];
  try {
    await SwaggerParser.validate(structuredClone(doc));
  } catch (e) {
    return [`swagger-parser: ${e.message}`];
  }
  if (!/^3\.1\.\d+$/.test(doc.openapi)) problems.push(`openapi is "${doc.openapi}", not 3.1`);
  const ajv = ajvFor(doc, problems);
  try {
    for (const [where, schema] of schemasOf(doc)) {
      try {
        ajv.compile(forAjv(schema));
      } catch (e) {
        problems.push(`${where}: ${e.message}`);
      }
    }
  } catch (e) {
    problems.push(e.message);
  }
  const schemes = Object.keys((doc.components && doc.components.securitySchemes) || {});
  const checkSecurity = (where, requirements) => {
    for (const requirement of requirements || []) {
      for (const name of Object.keys(requirement)) {
        if (!schemes.includes(name)) problems.push(`${where}: security names no scheme "${name}"`);
      }
    }
  };
  checkSecurity("document", doc.security);
  const ids = new Map();
  for (const [path, rawItem] of Object.entries(doc.paths || {})) {
    const item = resolved(doc, rawItem);
    const inPath = [...path.matchAll(/\{([^}]+)\}/g)].map((m) => m[1]);
    for (const method of METHODS) {
      const op = item[method];
      if (!op) continue;
      const where = `${method.toUpperCase()} ${path}`;
      const declared = [...(item.parameters || []), ...(op.parameters || [])]
        .map((p) => resolved(doc, p))
        .filter((p) => p.in === "path");
      for (const name of inPath) {
        if (!declared.some((p) => p.name === name)) problems.push(`${where}: path parameter "${name}" is not declared`);
      }
      for (const p of declared) {
        if (!inPath.includes(p.name)) problems.push(`${where}: path parameter "${p.name}" is not in the path`);
      }
      if (op.operationId !== undefined) {
        if (ids.has(op.operationId)) {
          problems.push(`${where}: operationId "${op.operationId}" is also ${ids.get(op.operationId)}'s`);
        }
        ids.set(op.operationId, where);
      }
      if (!op.responses || Object.keys(op.responses).length === 0) problems.push(`${where}: no responses`);
      checkSecurity(where, op.security);
    }
  }
  return problems;
}

// "Text/CSV ; charset=UTF-8" -> {essence: "text/csv", full: "text/csv;charset=utf-8"}
function mediaType(text) {
  const parts = String(text).split(";").map((p) => p.trim().toLowerCase()).filter((p) => p !== "");
  return { essence: parts[0] || "", full: parts.join(";") };
}

function isJson(essence) {
  return essence === "application/json" || essence.endsWith("+json");
}

// A checker of recorded exchanges: each call answers the list of what is
// wrong with one (empty when the document describes the answer), and
// `seen` counts the described answers by operation, status and type.
function answerChecker(doc) {
  const broken = [];
  const ajv = ajvFor(doc, broken);
  if (broken.length) throw new Error(`the document's schemas are broken:\n  ${broken.join("\n  ")}`);
  const compiled = new Map();
  const validatorAt = (key, schema) => {
    if (!compiled.has(key)) compiled.set(key, ajv.compile(forAjv(schema)));
    return compiled.get(key);
  };
  const routes = Object.keys(doc.paths || {}).map((template) => {
    const names = [];
    const source = template
      .split(/(\{[^}]+\})/)
      .map((piece) => {
        const m = /^\{([^}]+)\}$/.exec(piece);
        if (m) {
          names.push(m[1]);
          return "([^/]+)";
        }
        return piece.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
      })
      .join("");
    return { template, regex: new RegExp(`^${source}$`), params: names.length };
  });
  const seen = new Map();

  const check = (x) => {
    const problems = [];
    const method = String(x.method).toLowerCase();
    const path = String(x.target).split("?")[0];
    const headers = x.headers || {};
    const body = typeof x.body === "string" ? x.body : x.body_size === 0 ? "" : null;
    const type = headers["content-type"];
    const matching = routes.filter((r) => r.regex.test(path)).sort((a, b) => a.params - b.params);
    const item = matching.length ? resolved(doc, doc.paths[matching[0].template]) : null;
    let op = item && item[method];
    const head = method === "head" && !op;
    if (head && item) op = item.get;
    if (!op) {
      // No route: the station's plain 404, which no path can describe.
      const plain = type && mediaType(type).essence === "text/plain";
      const text = method === "head" ? body === "" || body === null : body === "Route not found";
      if (!(x.status === 404 && plain && text)) {
        problems.push(
          `${x.method} ${path} is in no operation of the document, and the answer ` +
            `(${x.status} ${type || "no type"}) is not the 404 "Route not found"`,
        );
      }
      return problems;
    }
    const where = `${method === "head" ? "HEAD" : method.toUpperCase()} ${matching[0].template}`;
    const responses = op.responses || {};
    const key = [String(x.status), `${String(x.status)[0]}XX`, "default"].find((k) => k in responses);
    if (key === undefined) {
      problems.push(`${where}: status ${x.status} is not in the document (it lists ${Object.keys(responses).join(", ")})`);
      return problems;
    }
    const response = resolved(doc, responses[key]);
    for (const [name, raw] of Object.entries(response.headers || {})) {
      const header = resolved(doc, raw);
      const value = headers[name.toLowerCase()];
      if (value === undefined) {
        if (header.required) problems.push(`${where} ${key}: header ${name} is missing`);
        continue;
      }
      if (header.schema !== undefined) {
        const validate = validatorAt(`${where} ${key} header ${name}`, header.schema);
        if (!validate(value)) problems.push(`${where} ${key}: header ${name}: ${ajv.errorsText(validate.errors)}`);
      }
    }
    const content = response.content;
    if (!content || Object.keys(content).length === 0) {
      if (x.body_size !== 0) problems.push(`${where} ${key}: the document gives no body, the answer has ${x.body_size} bytes`);
      count(seen, `${where} ${key} (no body)`);
      return problems;
    }
    if (!type) {
      problems.push(`${where} ${key}: the answer has no Content-Type`);
      return problems;
    }
    const got = mediaType(type);
    const mediaKey =
      Object.keys(content).find((k) => mediaType(k).full === got.full) ||
      Object.keys(content).find((k) => mediaType(k).full === got.essence);
    if (mediaKey === undefined) {
      problems.push(`${where} ${key}: content type "${type}" is not in the document (it lists ${Object.keys(content).join(", ")})`);
      return problems;
    }
    count(seen, `${where} ${key} ${mediaKey}`);
    const schema = content[mediaKey].schema;
    if (schema === undefined || head || body === null) return problems;
    let value = body;
    if (isJson(got.essence)) {
      try {
        value = JSON.parse(body);
      } catch (e) {
        problems.push(`${where} ${key}: the body is not JSON: ${e.message}`);
        return problems;
      }
    }
    const validate = validatorAt(`${where} ${key} ${mediaKey}`, schema);
    if (!validate(value)) {
      problems.push(`${where} ${key} ${mediaKey}: ${ajv.errorsText(validate.errors, { separator: "; " })}`);
    }
    return problems;
  };
  check.seen = seen;
  return check;
}

function count(map, key) {
  map.set(key, (map.get(key) || 0) + 1);
}

module.exports = { loadDocument, documentProblems, answerChecker, resolved, METHODS };
