// rawspool's status page: follows GET /events (server-sent events, one `status` event with the
// same JSON as GET /status at connect and after each change) and cancels queued jobs with
// DELETE /jobs/N. Everything is built with DOM calls and textContent, never from HTML text, so
// nothing a client sends (its address, an error line) can become markup.
"use strict";

(function () {
  // The printer's state codes, as the service gives them.
  const STATES = {
    "idle": { text: "Idle", hint: "Ready: nothing to print." },
    "opening": { text: "Opening", hint: "Opening the printer for the next job." },
    "printing": { text: "Printing", hint: "Sending a job to the printer." },
    "held": {
      text: "Waiting for the printer",
      hint: "The printer does not take the job; it stays queued and is tried again.",
    },
    "stopping": { text: "Stopping", hint: "The service is stopping." },
  };
  // What a printer says of itself, where it is heard: the conditions in which it does not
  // print come first on its card, in place of what the service is doing with it.
  const CONDITIONS = {
    "paper_out": "Load paper: its jobs wait until it has paper again.",
    "cover_open": "Close the cover: its jobs wait until it is closed.",
    "offline": "The printer is offline: its jobs wait until it is back.",
    "paused": "The printer is paused: its jobs wait until it is resumed.",
    "error": "The printer reports an error: its jobs wait until it is cleared.",
    "not_answering": "The printer does not answer: its jobs wait until it does.",
    "not_taking_data": "The printer takes no data: its jobs wait until it takes some again.",
  };
  const PRINTS_ON = { "paper_low": "Paper is running low; it prints on." };
  // Worst first: the page's title shows the state of the printer that needs attention most.
  const URGENCY = ["held", "stopping", "opening", "printing", "idle"];
  // The rows the queue's table shows; the rest are counted below them.
  const ROWS_SHOWN = 20;
  // A question to cancel that nobody answers goes away after this.
  const CONFIRM_TIME = 10000;
  const KINDS = {
    serial: "Serial port", shared: "Shared printer", printer: "Installed printer", network: "Network printer",
  };

  const el = (id) => document.getElementById(id);
  let snapshot = null;    // the last status received
  let receivedAt = 0;     // performance.now() when it came
  let lostAt = 0;         // performance.now() when the service stopped answering
  let live = false;
  let source = null;
  let retryDelay = 1000;
  let retryTimer = 0;
  let messageTimer = 0;
  const cancelling = new Set(); // ids of jobs whose DELETE has not been answered yet
  let confirming = null;        // the id a cancel asks about, until it is answered
  let confirmTimer = 0;

  // --- Text forms ---------------------------------------------------------------------------

  function bytesText(n) {
    if (typeof n !== "number" || !isFinite(n)) return "–";
    if (n < 1024) return n === 1 ? "1 byte" : n + " bytes";
    const units = ["KiB", "MiB", "GiB", "TiB"];
    let value = n;
    let unit = -1;
    do {
      value /= 1024;
      unit += 1;
    } while (value >= 1024 && unit < units.length - 1);
    return (value < 10 ? value.toFixed(1) : Math.round(value).toString()) + " " + units[unit];
  }

  function exactBytes(n) {
    return typeof n === "number" ? n.toLocaleString("en") + " bytes" : "";
  }

  function durationText(seconds) {
    if (typeof seconds !== "number" || !isFinite(seconds) || seconds < 0) return "–";
    const s = Math.floor(seconds);
    if (s < 60) return s + " s";
    const m = Math.floor(s / 60);
    if (m < 60) return m + " min " + (s % 60) + " s";
    const h = Math.floor(m / 60);
    if (h < 24) return h + " h " + (m % 60) + " min";
    const d = Math.floor(h / 24);
    return d + " d " + (h % 24) + " h";
  }

  function timeText(iso) {
    const t = new Date(iso);
    if (isNaN(t.getTime())) return String(iso);
    const ago = (Date.now() - t.getTime()) / 1000;
    const local = t.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "medium" });
    return ago >= 0 ? local + " (" + durationText(ago) + " ago)" : local;
  }

  function clockText(iso) {
    const t = new Date(iso);
    return isNaN(t.getTime()) ? String(iso) : t.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
  }

  function known(state) {
    return typeof state === "string" && Object.hasOwn(STATES, state);
  }

  function stateInfo(state, text) {
    return known(state) ? STATES[state] : { text: String(text || state || "unknown"), hint: "" };
  }

  function clientText(client) {
    return client ? String(client) : "–";
  }

  // Seconds passed since the snapshot came, so that ages and uptime go on between events; they
  // stop where they were when the service stopped answering.
  function sinceSnapshot() {
    return ((live ? performance.now() : lostAt) - receivedAt) / 1000;
  }

  function make(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // --- Rendering ------------------------------------------------------------------------------

  function render() {
    if (!snapshot) return;
    const printers = Array.isArray(snapshot.printers) ? snapshot.printers : [];
    const holder = el("printers");
    const placeholder = holder.querySelector(".placeholder");
    if (placeholder) placeholder.remove();

    // A card per printer, kept in place from one event to the next so that focus stays put.
    const cards = Array.from(holder.querySelectorAll("article.printer"));
    while (cards.length > printers.length) cards.pop().remove();
    while (cards.length < printers.length) {
      const card = el("printer-template").content.firstElementChild.cloneNode(true);
      holder.appendChild(card);
      cards.push(card);
    }
    printers.forEach((printer, i) => renderPrinter(cards[i], printer, printers.length));
    holder.classList.toggle("several", printers.length > 1);
    if (printers.length === 0) holder.appendChild(make("p", "placeholder", "The service reports no printer."));

    const clients = snapshot.clients || {};
    el("clients-connected").textContent = clients.connected ?? "–";
    el("clients-waiting").textContent = clients.waiting ?? "–";
    el("version").textContent = snapshot.version ?? "–";
    el("started").textContent = snapshot.started ? clockText(snapshot.started) : "–";
    el("uptime").textContent = durationText((snapshot.uptime ?? NaN) + sinceSnapshot());

    const stopped = printers.find((p) => stopsPrinting(p));
    const worst = printers
      .map((p) => p.state)
      .sort((a, b) => rank(a) - rank(b))[0];
    const worstText = stopped ? String(stopped.condition_text) : worst ? stateInfo(worst).text : "";
    document.title = (live ? "" : "(no answer) ") + (worstText ? worstText + " · " : "") + "rawspool";
  }

  function rank(state) {
    const i = URGENCY.indexOf(state);
    return i < 0 ? 0 : i;
  }

  function stopsPrinting(printer) {
    return typeof printer.condition === "string" && Object.hasOwn(CONDITIONS, printer.condition);
  }

  // The state a card leads with: what the printer says of itself when that stops it, else what
  // the service is doing with it (and a printer that prints on with little paper says so).
  function leadingState(printer) {
    const info = stateInfo(printer.state, printer.state_text);
    const reason = printer.condition_reason ? " (" + printer.condition_reason + ")" : "";
    if (stopsPrinting(printer))
      return { text: String(printer.condition_text || printer.condition), hint: CONDITIONS[printer.condition] + reason };
    if (Object.hasOwn(PRINTS_ON, printer.condition || ""))
      return { text: info.text, hint: PRINTS_ON[printer.condition] + reason };
    return info;
  }

  async function testPage(name) {
    try {
      const response = await fetch("/printers/" + encodeURIComponent(name) + "/test-page", { method: "POST" });
      let body = null;
      try {
        body = await response.json();
      } catch (_) {
        body = null;
      }
      if (response.ok && body) say("A test page is queued as job " + body.id + ".", "ok");
      else say("No test page: " + (body && body.error ? body.error : "the service answered " + response.status) + ".", "error");
    } catch (_) {
      say("No test page: the service does not answer.", "error");
    }
  }

  function renderPrinter(card, printer, count) {
    const info = leadingState(printer);
    card.dataset.state = known(printer.state) ? printer.state : "unknown";
    if (typeof printer.condition === "string" && printer.condition !== "unknown") card.dataset.condition = printer.condition;
    else delete card.dataset.condition;
    card.classList.toggle("stopped", stopsPrinting(printer));
    const testButton = card.querySelector("button.test-page");
    testButton.hidden = !printer.test_page;
    testButton.dataset.testPage = printer.name || "";
    testButton.disabled = !live;
    card.dataset.printer = printer.name || "";
    const title = printer.name ? printer.name : count > 1 ? "Unnamed printer" : "Printer";
    card.querySelector(".printer-name").textContent = title;
    card.querySelector(".state-text").textContent = info.text;
    card.querySelector(".state-hint").textContent = info.hint;
    card.querySelector(".printer-device").textContent =
      (KINDS[printer.kind] || printer.kind || "Printer") + (printer.device ? ": " + printer.device : "");
    card.setAttribute("aria-label", title + ": " + info.text);

    const error = card.querySelector(".last-error");
    if (printer.last_error && printer.last_error.text) {
      error.hidden = false;
      error.querySelector(".error-text").textContent = printer.last_error.text;
      error.querySelector(".error-when").textContent = printer.last_error.at ? "at " + timeText(printer.last_error.at) : "";
    } else {
      error.hidden = true;
    }

    // Its cloud link, where it has one: the server, the last poll, the jobs fetched, the last error.
    const link = card.querySelector(".cloud-link");
    const cloud = printer.cloud;
    link.hidden = !cloud;
    if (cloud) {
      link.querySelector(".cloud-line").textContent = cloud.url + ": " +
        (cloud.last_poll ? "last poll at " + timeText(cloud.last_poll) : "not answered yet") + ", " +
        cloud.jobs_fetched + (cloud.jobs_fetched === 1 ? " job" : " jobs") + " fetched";
      const failure = link.querySelector(".cloud-error");
      failure.hidden = !(cloud.last_error && cloud.last_error.text);
      failure.textContent = failure.hidden ? "" : cloud.last_error.text + " (at " + timeText(cloud.last_error.at) + ")";
    }

    const flight = card.querySelector(".in-flight");
    const job = printer.in_flight;
    if (job) {
      flight.hidden = false;
      flight.querySelector("h3").textContent =
        printer.state === "printing" ? "Printing now" : printer.state === "held" ? "Waiting to print" : "In progress";
      const size = job.size || 0;
      const delivered = Math.min(job.delivered || 0, size);
      const percent = size > 0 ? Math.floor((delivered * 100) / size) : 0;
      flight.querySelector(".in-flight-line").textContent =
        "Job " + job.id + ": " + bytesText(delivered) + " of " + bytesText(size) + " (" + percent + " %)" +
        " from " + clientText(job.client);
      const bar = flight.querySelector(".in-flight-progress");
      bar.max = size > 0 ? size : 1;
      bar.value = delivered;
      bar.setAttribute("aria-label", "Job " + job.id + " sent: " + percent + " percent");
      flight.dataset.job = String(job.id);
    } else {
      flight.hidden = true;
      delete flight.dataset.job;
    }

    renderQueue(card, printer);
  }

  function renderQueue(card, printer) {
    const queue = printer.queue || {};
    const flight = printer.in_flight ? printer.in_flight.id : undefined;
    const all = Array.isArray(queue.list) ? queue.list : [];
    // The job being printed has its own place above; the table lists what waits (a queue may
    // count the job in flight too).
    const waiting = all.filter((job) => job.id !== flight && job.state !== "printing");
    const counted = all.length - waiting.length;
    const list = waiting.slice(0, ROWS_SHOWN);
    const jobs = Math.max(0, (queue.jobs ?? all.length) - counted);
    const summary = card.querySelector(".queue-summary");
    summary.textContent =
      (jobs === 0 ? "Nothing waiting." : (jobs === 1 ? "1 job" : jobs + " jobs") + " waiting.") +
      (queue.bytes > 0 ? " " + bytesText(queue.bytes) + " still to send" + (flight !== undefined ? ", with the job printing now." : ".") : "");
    summary.title = queue.bytes > 0 ? exactBytes(queue.bytes) : "";

    const table = card.querySelector(".queue-table");
    const body = table.querySelector("tbody");
    table.hidden = list.length === 0;
    // Rows are kept from one event to the next and only updated, so that a button is never
    // replaced under a click (events come several times a second while a job prints) and
    // keeps the keyboard's focus.
    const rows = new Map();
    for (const row of body.querySelectorAll("tr[data-job]")) rows.set(row.dataset.job, row);
    const lostFocus = body.contains(document.activeElement);
    let at = 0;
    for (const job of list) {
      const key = String(job.id);
      let row = rows.get(key);
      if (row) rows.delete(key);
      else row = jobRow(job);
      updateJobRow(row, job);
      if (body.children[at] !== row) body.insertBefore(row, body.children[at] || null);
      at += 1;
    }
    for (const row of rows.values()) row.remove();

    const extra = Math.max(0, jobs - list.length);
    let more = body.querySelector("tr.more");
    if (extra > 0) {
      if (!more) {
        more = make("tr", "more");
        const cell = make("td");
        cell.colSpan = 5;
        more.appendChild(cell);
      }
      more.firstChild.textContent = "and " + extra + " more " + (extra === 1 ? "job" : "jobs") + " waiting";
      body.appendChild(more);
    } else if (more) {
      more.remove();
    }
    // The focused job left the queue (printed, cancelled): the focus stays in the queue.
    if (lostFocus && !body.contains(document.activeElement)) card.querySelector(".queue-heading").focus();
  }

  function jobRow(job) {
    const row = make("tr");
    row.dataset.job = String(job.id);
    // On a phone's width the client goes under the job's number instead of a column of its own.
    const idCell = make("td", "job-id", String(job.id));
    idCell.appendChild(make("span", "job-client"));
    row.appendChild(idCell);
    row.appendChild(make("td", "num size"));
    row.appendChild(make("td", "client"));
    row.appendChild(make("td", "num age"));
    const action = make("td", "action");
    const button = make("button", "cancel");
    button.type = "button";
    button.dataset.cancel = String(job.id);
    button.setAttribute("aria-label", "Cancel job " + job.id);
    action.appendChild(button);
    // Asked before a job is cancelled: the question and its two answers, in place of the button.
    const confirm = make("span", "confirm");
    confirm.hidden = true;
    confirm.setAttribute("role", "group");
    confirm.appendChild(make("span", "confirm-question"));
    const yes = make("button", "cancel confirm-yes", "Yes, cancel");
    yes.type = "button";
    const no = make("button", "cancel confirm-no", "Keep it");
    no.type = "button";
    no.dataset.keep = "";
    confirm.appendChild(yes);
    confirm.appendChild(no);
    action.appendChild(confirm);
    row.appendChild(action);
    return row;
  }

  function updateJobRow(row, job) {
    row.querySelector(".job-client").textContent = clientText(job.client);
    const size = row.querySelector("td.size");
    size.textContent = bytesText(job.size);
    size.title = exactBytes(job.size);
    row.querySelector("td.client").textContent = clientText(job.client);
    row.querySelector("td.age").textContent = durationText((job.age ?? NaN) + sinceSnapshot());
    const button = row.querySelector("button[data-cancel]");
    const text = cancelling.has(job.id) ? "Cancelling…" : "Cancel";
    if (button.textContent !== text) button.textContent = text;
    button.disabled = cancelling.has(job.id) || !live;
    // The question, for the job its button names (which the answer then cancels).
    const asked = confirming !== null && button.dataset.cancel === String(confirming) && live;
    const confirm = row.querySelector(".confirm");
    const yes = confirm.querySelector(".confirm-yes");
    if (asked) {
      confirm.querySelector(".confirm-question").textContent = "Cancel job " + confirming + "?";
      yes.dataset.confirm = String(confirming);
      yes.setAttribute("aria-label", "Yes, cancel job " + confirming);
    } else {
      delete yes.dataset.confirm;
    }
    yes.disabled = !live;
    confirm.querySelector(".confirm-no").disabled = !live;
    const wasAsked = !confirm.hidden;
    confirm.hidden = !asked;
    button.hidden = asked;
    row.classList.toggle("asking", asked);
    if (asked && !wasAsked) yes.focus();
    if (!asked && wasAsked && row.contains(document.activeElement)) button.focus();
  }

  // Ages and uptime tick between events without a new request.
  function tick() {
    if (!snapshot || !live) return;
    el("uptime").textContent = durationText((snapshot.uptime ?? NaN) + sinceSnapshot());
    const printers = snapshot.printers || [];
    const cards = el("printers").querySelectorAll("article.printer");
    printers.forEach((printer, i) => {
      const list = (printer.queue && printer.queue.list) || [];
      for (const job of list) {
        const row = cards[i] && cards[i].querySelector('tr[data-job="' + CSS.escape(String(job.id)) + '"]');
        if (row) row.querySelector("td.age").textContent = durationText((job.age ?? NaN) + sinceSnapshot());
      }
    });
  }

  // --- Messages and cancelling ----------------------------------------------------------------

  function say(text, kind) {
    const message = el("message");
    message.textContent = text;
    message.dataset.kind = kind || "info";
    message.hidden = false;
    clearTimeout(messageTimer);
    messageTimer = setTimeout(() => {
      message.hidden = true;
    }, 15000);
  }

  async function cancel(id) {
    if (cancelling.has(id)) return;
    cancelling.add(id);
    render();
    try {
      const response = await fetch("/jobs/" + encodeURIComponent(id), { method: "DELETE" });
      let body = null;
      try {
        body = await response.json();
      } catch (_) {
        body = null;
      }
      if (response.ok) {
        say("Job " + id + " is cancelled; it will not print.", "ok");
      } else if (response.status === 409) {
        say("Job " + id + " has already started printing, so it can no longer be cancelled.", "warn");
      } else if (response.status === 404) {
        say("Job " + id + " is no longer known to the service.", "warn");
      } else {
        say("Job " + id + " could not be cancelled" + (body && body.error ? ": " + body.error : " (" + response.status + ")") + ".", "error");
      }
    } catch (_) {
      say("Job " + id + " could not be cancelled: the service does not answer.", "error");
    } finally {
      cancelling.delete(id);
      render();
    }
  }

  function ask(id) {
    confirming = id;
    clearTimeout(confirmTimer);
    if (id !== null) confirmTimer = setTimeout(() => ask(null), CONFIRM_TIME);
    render();
  }

  document.addEventListener("click", (event) => {
    const target = event.target.closest ? event.target : null;
    if (!target) return;
    const test = target.closest("button.test-page");
    if (test && !test.disabled) {
      testPage(test.dataset.testPage || "");
      return;
    }
    const yes = target.closest("button[data-confirm]");
    if (yes && !yes.disabled) {
      const id = Number(yes.dataset.confirm);
      ask(null);
      if (Number.isSafeInteger(id)) cancel(id);
      return;
    }
    if (target.closest("button[data-keep]")) {
      ask(null);
      return;
    }
    const button = target.closest("button[data-cancel]");
    if (!button || button.disabled) return;
    const id = Number(button.dataset.cancel);
    if (Number.isSafeInteger(id)) ask(id);
  });

  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && confirming !== null) ask(null);
  });

  // --- The live connection --------------------------------------------------------------------

  function setLive(on, detail) {
    if (live && !on) lostAt = performance.now();
    live = on;
    const connection = el("connection");
    connection.dataset.state = on ? "live" : "gone";
    connection.textContent = on ? "Live" : "No answer – reconnecting…";
    el("gone").hidden = on;
    if (detail) el("gone-detail").textContent = detail;
    document.body.classList.toggle("stale", !on);
    render();
  }

  function connect() {
    clearTimeout(retryTimer);
    if (source) source.close();
    source = new EventSource("/events");
    source.addEventListener("open", () => {
      retryDelay = 1000;
    });
    source.addEventListener("status", (event) => {
      let value;
      try {
        value = JSON.parse(event.data);
      } catch (_) {
        return;
      }
      snapshot = value;
      receivedAt = performance.now();
      if (!live) setLive(true);
      else render();
    });
    source.addEventListener("error", () => {
      const shown = snapshot ? "The state below is the last one it reported; " : "";
      setLive(false, shown + "this page reconnects by itself.");
      // The browser retries a dropped stream by itself; one it gave up on (an answer that was
      // not an event stream) is opened again here, less often each time.
      if (source.readyState === EventSource.CLOSED) {
        retryTimer = setTimeout(connect, retryDelay);
        retryDelay = Math.min(retryDelay * 2, 10000);
      }
    });
  }

  document.addEventListener("DOMContentLoaded", () => {
    connect();
    setInterval(tick, 1000);
  });
})();
