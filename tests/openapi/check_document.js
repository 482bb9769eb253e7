"use strict";
// node check_document.js <openapi.json>
//
// The document is valid OpenAPI 3.1 with schemas that compile under JSON
// Schema 2020-12; and each broken copy in the table below is refused, for
// the reason the table names, so the checks are known to look.

const { loadDocument, documentProblems } = require("./openapi_checks");

// Each mutation breaks one thing a reader of the document relies on.
const MUTATIONS = [
  {
    name: "no OpenAPI version",
    change: (d) => delete d.openapi,
    refusal: /swagger-parser/,
  },
  {
    name: "a misspelt operation member",
    change: (d) => {
      const op = d.paths["/v2/health"].get;
      op.respones = op.responses;
      delete op.responses;
    },
    refusal: /swagger-parser/,
  },
  {
    name: "a status that is no HTTP status",
    change: (d) => {
      d.paths["/v2/settings"].get.responses["2000"] = { description: "odd" };
    },
    refusal: /swagger-parser/,
  },
  {
    name: "a request body without content",
    change: (d) => delete d.paths["/v2/settings"].put.requestBody.content,
    refusal: /swagger-parser/,
  },
  {
    name: "a reference to a schema that does not exist",
    change: (d) => {
      d.components.schemas.MeasurementPage.properties.items.items.$ref = "#/components/schemas/Nothing";
    },
    refusal: /Nothing/,
  },
  {
    name: "a type JSON Schema does not have",
    change: (d) => {
      d.components.schemas.Units.properties.length = { type: "text" };
    },
    refusal: /Units/,
  },
  {
    name: "a misspelt schema keyword",
    change: (d) => {
      d.components.schemas.Measurement.properties.id = { type: "integer", minimun: 1 };
    },
    refusal: /minimun/,
  },
  {
    name: "a pattern that is no regular expression",
    change: (d) => {
      d.paths["/v2/measurements"].get.responses["200"].content["text/csv"].schema.pattern = "^id,(";
    },
    refusal: /GET \/v2\/measurements 200 text\/csv/,
  },
  {
    name: "a path parameter that is not declared",
    change: (d) => delete d.paths["/v2/measurements/{id}"].parameters,
    refusal: /path parameter "id" is not declared/,
  },
  {
    name: "two operations with one id",
    change: (d) => {
      d.paths["/v2/health"].get.operationId = d.paths["/v2/settings"].get.operationId;
    },
    refusal: /operationId "getSettings"/,
  },
  {
    name: "a security requirement naming no scheme",
    change: (d) => {
      d.paths["/v2/measurements"].post.security = [{ apiKey: [] }];
    },
    refusal: /security names no scheme "apiKey"/,
  },
];

async function main() {
  const path = process.argv[2];
  if (!path) throw new Error("usage: node check_document.js <openapi.json>");
  const doc = loadDocument(path);
  let failed = false;

  const problems = await documentProblems(doc);
  if (problems.length) {
    failed = true;
    console.log(`FAIL ${path}:`);
    for (const p of problems) console.log(`  ${p}`);
  } else {
    console.log(`ok   ${path}: valid OpenAPI ${doc.openapi}, ${Object.keys(doc.paths).length} paths`);
  }

  for (const m of MUTATIONS) {
    const copy = structuredClone(doc);
    m.change(copy);
    const found = await documentProblems(copy);
    if (found.length === 0) {
      failed = true;
      console.log(`FAIL broken copy accepted: ${m.name}`);
    } else if (!found.some((p) => m.refusal.test(p))) {
      failed = true;
      console.log(`FAIL broken copy refused for another reason: ${m.name}\n  ${found.join("\n  ")}`);
    } else {
      console.log(`ok   broken copy refused: ${m.name}`);
    }
  }
  process.exitCode = failed ? 1 : 0;
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
