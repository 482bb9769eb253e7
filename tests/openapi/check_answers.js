"use strict";
// node check_answers.js <openapi.json> <folder of recorded exchanges>
//
// Every version 2 answer the tests received (recorded by the tests' HTTP
// helpers, one JSON file each) must be one the document describes: its
// status listed for the operation, its content type listed for that
// status, its required headers present, and its body valid against the
// schema. An empty recording fails: nothing would have been checked.
//
// First, a table of made-up answers the checker must refuse, so a checker
// that lets everything through cannot pass.

const fs = require("fs");
const path = require("path");
const { loadDocument, answerChecker } = require("./openapi_checks");

const PROBLEM_JSON = { "content-type": "application/problem+json" };
const JSON_TYPE = { "content-type": "application/json; charset=utf-8" };
const settings = JSON.stringify({
  measuring_region: { width: 0.5, height: 0.4, overlay: true },
  calibration_region: { width: 0.15, height: 0.15, overlay: false },
});
const problem404 = JSON.stringify({
  type: "about:blank",
  title: "Not Found",
  status: 404,
  detail: 'No measurement with id "7"',
});

const exchange = (method, target, status, headers, body) => ({
  test: "self-check",
  method,
  target,
  status,
  headers,
  body,
  body_size: body === null ? 0 : Buffer.byteLength(body),
});

const ACCEPTED = [
  ["settings as described", exchange("GET", "/v2/settings", 200, JSON_TYPE, settings)],
  ["a problem for an id", exchange("GET", "/v2/measurements/7", 404, PROBLEM_JSON, problem404)],
  ["a deletion without a body", exchange("DELETE", "/v2/measurements/7", 204, {}, "")],
  ["a path without a route", exchange("GET", "/v2/nothing", 404, { "content-type": "text/plain; charset=utf-8" }, "Route not found")],
];

const REFUSED = [
  ["a status the operation does not list", exchange("GET", "/v2/settings", 418, JSON_TYPE, settings), /status 418/],
  ["a content type the status does not list", exchange("GET", "/v2/settings", 200, { "content-type": "text/html" }, settings), /content type "text\/html"/],
  ["a body that is not JSON", exchange("GET", "/v2/settings", 200, JSON_TYPE, "{"), /not JSON/],
  ["a member the schema does not have", exchange("GET", "/v2/settings", 200, JSON_TYPE, settings.replace('"overlay":true', '"overlay":true,"depth":1')), /additional properties/],
  ["a member of the wrong kind", exchange("GET", "/v2/settings", 200, JSON_TYPE, settings.replace("0.4", '"0.4"')), /must be number/],
  ["a problem with another status inside", exchange("GET", "/v2/measurements/7", 404, PROBLEM_JSON, problem404.replace("404", "400")), /must be equal to constant/],
  ["an error as JSON, not a problem", exchange("GET", "/v2/measurements/7", 404, JSON_TYPE, problem404), /content type/],
  ["a 401 without WWW-Authenticate", exchange("GET", "/v2/settings", 401, PROBLEM_JSON, problem404.replace(/404/, "401").replace("Not Found", "Unauthorized")), /WWW-Authenticate is missing/],
  ["a body where none is described", exchange("DELETE", "/v2/measurements/7", 204, JSON_TYPE, "{}"), /no body/],
  ["a path without a route answering 200", exchange("GET", "/v2/nothing", 200, JSON_TYPE, "{}"), /in no operation/],
  ["a CSV without its header row", exchange("GET", "/v2/measurements?format=csv", 200, { "content-type": "text/csv; charset=utf-8" }, "1,a\r\n"), /must match pattern/],
];

function selfCheck(doc) {
  const check = answerChecker(doc);
  let failed = false;
  for (const [name, x] of ACCEPTED) {
    const problems = check(x);
    if (problems.length) {
      failed = true;
      console.log(`FAIL self-check refused ${name}:\n  ${problems.join("\n  ")}`);
    }
  }
  for (const [name, x, why] of REFUSED) {
    const problems = check(x);
    if (!problems.some((p) => why.test(p))) {
      failed = true;
      console.log(`FAIL self-check did not refuse ${name} as expected: ${problems.join("; ") || "accepted"}`);
    }
  }
  if (!failed) console.log(`ok   self-check: ${ACCEPTED.length} answers accepted, ${REFUSED.length} refused`);
  return !failed;
}

function main() {
  const [docPath, folder] = process.argv.slice(2);
  if (!docPath || !folder) throw new Error("usage: node check_answers.js <openapi.json> <folder>");
  const doc = loadDocument(docPath);
  let ok = selfCheck(doc);

  const files = fs.existsSync(folder) ? fs.readdirSync(folder).filter((f) => f.endsWith(".json")).sort() : [];
  if (files.length === 0) {
    console.log(`FAIL no version 2 exchange was recorded in ${folder}: nothing was checked`);
    process.exitCode = 1;
    return;
  }
  const check = answerChecker(doc);
  const tests = new Set();
  let wrong = 0;
  for (const file of files) {
    const x = JSON.parse(fs.readFileSync(path.join(folder, file), "utf8"));
    tests.add(x.test);
    const problems = check(x);
    if (problems.length) {
      wrong += 1;
      console.log(`FAIL ${x.test}: ${x.method} ${x.target} -> ${x.status} (${file})`);
      for (const p of problems) console.log(`  ${p}`);
    }
  }
  console.log(`${files.length - wrong} of ${files.length} recorded answers from ${tests.size} tests match the document`);
  console.log("answers seen, by operation, status and type:");
  for (const [key, n] of [...check.seen.entries()].sort()) console.log(`  ${String(n).padStart(4)}  ${key}`);
  if (wrong) ok = false;
  process.exitCode = ok ? 0 : 1;
}

try {
  main();
} catch (e) {
  console.error(e);
  process.exitCode = 1;
}
