// The stand-in site's page for the tests that give one result text: DHCP ("type=dhcp") and
// efficiency ("type=efficiency"). It chooses this site as the test server (command 10), asks
// the agent for the test (command 12) and shows progress (104), the results (107), the audit
// text (150) and the report id (120, on channel 02 or 03).
//
// Query: type=dhcp|efficiency, agent=<port> (default 32658), server=<host:port> (default: this
//        site), options=<codes joined by +>, retry=<n>, timeo=<s> (DHCP), testtime=<ms>,
//        numsockets=<n>, finalreport=yes|no (efficiency), autostart=1, report=title (a test
//        reads the outcome from the title: "done " + JSON).
"use strict";

const word = (name, pattern, fallback) => {
  const v = params.get(name);
  return v !== null && pattern.test(v) ? v : fallback;
};
const config = {
  type: word("type", /^(dhcp|efficiency)$/, "dhcp"),
  agentPort: Number(word("agent", /^\d{1,5}$/, "32658")),
  server: word("server", /^[A-Za-z0-9.\-:\[\]]{1,200}$/, location.host),
  titleReport: params.get("report") === "title",
};
config.agentUrl = "ws://127.0.0.1:" + config.agentPort;
// The values go to the agent as they stand: each one is checked to be a plain word here.
const passed = {
  dhcp: [["options", /^[\d+]{0,200}$/], ["retry", /^\d{1,2}$/], ["timeo", /^\d{1,2}$/]],
  efficiency: [["testtime", /^\d{1,6}$/], ["numsockets", /^\d{1,2}$/], ["finalreport", /^(yes|no)$/]],
}[config.type];

function testQuery() {
  let q = "&testtype=" + config.type + "&sid=site&testto=" + config.server;
  for (const [key, pattern] of passed) {
    const v = params.get(key);
    if (v !== null && pattern.test(v)) q += "&" + key + "=" + v;
  }
  return q;
}

const labels = {
  dhcp: [["ip", "Address offered", (v) => v === "1" ? "yes" : v === "0" ? "no" : v],
         ["optreq", "Options requested"], ["optrec", "Options received"]],
  efficiency: [["bw", "Speed (kbit/s)"], ["line", "Line speed (kbit/s)"], ["route", "Route speed (kbit/s)"],
               ["qos", "Quality of service (%)"], ["fi", "Forced idle (%)"], ["auc", "Line use"],
               ["muc", "Route concurrency"], ["type", "Transport"], ["mtu", "MTU"],
               ["ravg", "Round trip (ms)"]],
}[config.type];

let run = null;

function showResults(text) {
  const q = query(text);
  const table = $("results");
  table.textContent = "";
  for (const [key, label, show] of labels) {
    if (!q.has(key)) continue;
    const tr = table.insertRow();
    tr.insertCell().textContent = label;
    tr.insertCell().textContent = show ? show(q.get(key)) : (q.get(key) || "-");
  }
}

function finish(ok, title, detail) {
  if (run.finished) return;
  run.finished = true;
  clearTimeout(run.timer);
  $("done").hidden = false;
  $("done").className = "card done" + (ok ? "" : " failed");
  $("done-title").textContent = title;
  $("done-detail").textContent = detail;
  $("status").hidden = true;
  $("start").disabled = false;
  try { run.socket.close(); } catch (e) { /* closed */ }
  if (config.titleReport) {
    const lines = ["shape " + run.shape.join(","), "banner " + title, "detail " + detail,
      "repid " + (run.reportId === null ? "none" : run.reportId), "channel " + run.channel,
      "audit " + (run.audit === null ? "none" : run.audit.split("\n").length + " lines"),
      "result " + (run.results === null ? "none" : run.results.slice(0, 400))];
    for (const e of run.errors.slice(0, 3)) lines.push("error " + e.slice(0, 200));
    document.title = "done " + JSON.stringify({ ws: lines });
  } else {
    document.title = $("heading").textContent + " - " + title;
  }
}

function onReportId(m) {
  const q = query(m.field1.startsWith("&") ? m.field1 : "&" + m.field1);
  run.reportId = q.has("repid") ? q.get("repid") : null;
  run.channel = m.channel;
  const posted = run.reportId !== null && /^\d+$/.test(run.reportId) && run.reportId !== "0";
  const report = posted ? "Report id " + run.reportId : "The report was not sent.";
  if (posted && run.results !== null && run.errors.length === 0) finish(true, "Test complete", report);
  else finish(false, run.results !== null ? "Test finished with errors" : "Test failed",
    (run.errors.join("; ") + " " + report).trim());
}

function handle(text) {
  const m = parse(text);
  if (m.plain !== undefined) { note("text"); logLine("text  " + m.plain); return; }
  logLine("%%" + m.n + "/" + m.code + "  " + text.slice(20, 220));
  switch (m.n) {
    case 104: {
      const pct = Number(m.field1.slice(0, 3)) || 0;
      note(pct === 100 && m.field1.length === 3 ? "104/01 100" : "104/01");
      $("bar").style.width = Math.min(100, pct) + "%";
      setStatus("Test running... " + pct + "%", "running");
      const cbw = query("&" + m.field1.slice(3)).get("cbw");
      if (cbw !== undefined && /^\d+$/.test(cbw)) {
        $("live").hidden = false;
        $("live-text").textContent = cbw + " kbit/s";
      }
      break;
    }
    case 107: {
      note("107/" + m.code);
      const payload = m.field1.startsWith("100") ? m.field1.slice(3) : m.field1;
      run.results = payload;
      showResults(payload);
      break;
    }
    case 150:
      note("150/" + m.code);
      run.audit = m.field1.startsWith("&ad=") ? m.field1.slice(4) : m.field1;
      $("audit").textContent = run.audit;
      break;
    case 120:
      note("120/" + m.code);
      onReportId(m);
      break;
    case 400:
    case 500:
      note(m.n + "/" + m.code);
      run.errors.push(m.field1 || "error");
      setStatus("Error: " + m.field1, "failed");
      break;
    default:
      note(m.n + "/" + m.code);
  }
}

function start() {
  if (run && !run.finished) return;
  run = { socket: null, shape: [], results: null, audit: null, reportId: null, channel: "",
          errors: [], finished: false, timer: null };
  $("done").hidden = true;
  $("status").hidden = false;
  $("results").textContent = "";
  $("log").textContent = "";
  $("start").disabled = true;
  setStatus("Connecting to the agent at " + config.agentUrl + "...", "running");
  const socket = new WebSocket(config.agentUrl);
  run.socket = socket;
  run.timer = setTimeout(() => finish(false, "Test failed", "No result from the agent in time"), 120000);
  socket.onopen = () => {
    socket.send(command("10", 0, config.server, "dh=" + config.server));
    socket.send(command("12", 0) + testQuery());
    setStatus("Asking the agent for the test...", "running");
  };
  socket.onmessage = (event) => { if (!run.finished && typeof event.data === "string") handle(event.data); };
  socket.onclose = () => { if (!run.finished) finish(false, "Cannot reach the agent", "Is the agent running?"); };
}

$("heading").textContent = config.type === "dhcp" ? "DHCP test" : "Efficiency test";
document.title = $("heading").textContent;
$("agent-url").textContent = config.agentUrl;
$("server-host").textContent = config.server;
$("request").textContent = testQuery();
$("start").addEventListener("click", start);
if (params.get("autostart") === "1") start();
