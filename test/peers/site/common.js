// What every page of the stand-in site shares: the query, the agent's message format (commands
// out, "%%" messages in), result queries, and the status, log and message-order records. Loaded
// before the page's own script, which holds `run` (its record, with `shape`).
"use strict";

const params = new URLSearchParams(location.search);

// A whole number of 1 to 9 digits within [low, high] from the query, else fallback.
function intParam(name, fallback, low, high) {
  const text = params.get(name);
  if (text === null || !/^\d{1,9}$/.test(text)) return fallback;
  const value = Number(text);
  return value >= low && value <= high ? value : fallback;
}

const $ = (id) => document.getElementById(id);

function pad3(n) { return String(n).padStart(3, "0"); }

// A page command: "!!", channel, version, kind, N, the code, then the offsets of the fields.
function command(code, n, field1, field2) {
  if (field1 === undefined) return "!!0101000" + pad3(n) + code + "000000";
  return "!!0101000" + pad3(n) + code + "020" + pad3(20 + field1.length) + field1 + field2;
}

// An agent message: { n, channel, code, field1, field2 }, or { plain } for a notice.
function parse(text) {
  if (text.length < 20 || !text.startsWith("%%") || !/^\d{18}$/.test(text.slice(2, 20))) {
    return { plain: text };
  }
  const n = Number(text.slice(9, 12));
  const a = Number(text.slice(14, 17));
  const b = Number(text.slice(17, 20));
  let field1 = "";
  let field2 = "";
  if (a !== 0) {
    if (b === 0 || b < a) field1 = text.slice(a);
    else { field1 = text.slice(a, b); field2 = text.slice(b); }
  }
  return { n, channel: text.slice(2, 4), code: text.slice(12, 14), field1, field2 };
}

// A result query ("&key=value&..."): the first value of every key.
function query(text) {
  const out = new Map();
  for (const item of text.split("&")) {
    if (!item) continue;
    const eq = item.indexOf("=");
    const key = eq < 0 ? item : item.slice(0, eq);
    if (!out.has(key)) out.set(key, eq < 0 ? "" : item.slice(eq + 1));
  }
  return out;
}

function setStatus(text, kind) {
  $("status-text").textContent = text;
  $("status").className = "card status " + kind;
}

function logLine(text) { $("log").textContent += text + "\n"; }

// Adds a token to the run's message order, once for a repeated one.
function note(token) {
  if (run.shape[run.shape.length - 1] !== token) run.shape.push(token);
}
