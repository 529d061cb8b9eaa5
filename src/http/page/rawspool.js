// rawspool.js: print from a web page (a till) to the rawspool service of this computer, and
// follow each job until it has printed. An ES module the service serves itself, with no build
// step; the page's origin must be in the service's http_origins:
//
//   import { print, follow } from "http://127.0.0.1:9180/rawspool.js";
//   const job = await print(receiptBytes);   // a Uint8Array, an ArrayBuffer, a Blob or a string
//   await follow(job);                       // resolves once printed
//
// A failure is a RawspoolError told apart by its name: "HeldError" (the printer does not take
// the job: paper out, not reachable; `reason` says which), "CancelledError", "UnreachableError"
// (the service does not answer), "LocalNetworkAccessError" (the browser does not let this page
// reach this computer: the user refused it, or has not been asked) and "RefusedError" (the
// service refused the request: `status` and `reason`).

const HERE = new URL(".", import.meta.url).href.replace(/\/$/, "");

export class RawspoolError extends Error {
  constructor(name, message, details) {
    super(message);
    this.name = name;
    Object.assign(this, details);
  }
}

// The browser's address space of a service address that the page cannot know before it is
// looked up (Local Network Access): loopback for this computer's own names and addresses, local
// for the private ranges, none for a name (pass `addressSpace` to connect()).
function addressSpaceOf(host) {
  const name = host.replace(/^\[|\]$/g, "").toLowerCase();
  if (name === "localhost" || name.endsWith(".localhost") || name === "::1" || /^127\./.test(name)) return "loopback";
  if (/^(10\.|192\.168\.|172\.(1[6-9]|2\d|3[01])\.)/.test(name)) return "local";
  return undefined;
}

// Whether the browser refused this page the service's address space: asked under each name the
// permission has had.
async function accessDenied(space) {
  const names = space === "local" ? ["local-network", "local-network-access"] : ["loopback-network", "local-network-access"];
  for (const name of names) {
    try {
      const state = (await navigator.permissions.query({ name })).state;
      if (state === "denied") return true;
    } catch (_) {
      // A name this browser does not know.
    }
  }
  return false;
}

// A client of the service at `service` (by default the one that served this module).
// `token`: the service's http_token, when it listens on an address other than loopback.
// `addressSpace`: "loopback" or "local", for a service named by a host name.
export function connect(service = HERE, { token, addressSpace } = {}) {
  const base = String(service).replace(/\/$/, "");
  const space = addressSpace || addressSpaceOf(new URL(base).hostname);

  async function request(path, init = {}) {
    const options = { ...init, headers: { ...(init.headers || {}) } };
    if (token) options.headers.Authorization = "Bearer " + token;
    if (space) options.targetAddressSpace = space;
    let answer;
    try {
      answer = await fetch(base + path, options);
    } catch (e) {
      if (e && e.name === "AbortError") throw e;
      if (await accessDenied(space || "loopback"))
        throw new RawspoolError("LocalNetworkAccessError",
          "the browser does not let this page reach " + base + " (Local Network Access)", { service: base });
      throw new RawspoolError("UnreachableError", "no answer from " + base, { service: base, cause: e });
    }
    let body = null;
    try {
      body = await answer.json();
    } catch (_) {
      body = null;
    }
    if (!answer.ok) {
      const reason = body && body.error ? body.error : answer.statusText;
      throw new RawspoolError("RefusedError", base + " answered " + answer.status + ": " + reason,
        { status: answer.status, reason, service: base });
    }
    return body;
  }

  // Sends `data` as one job, to `printer` (a name of the service's printers: list) or its first
  // printer; the job as queued: { id, state, size, kept }.
  async function print(data, { printer, signal } = {}) {
    const path = printer ? "/printers/" + encodeURIComponent(printer) + "/jobs" : "/jobs";
    return request(path, { method: "POST", body: data, signal });
  }

  // Follows the job (or its id) until it has printed: resolves with the job printed, rejects
  // once it is held, cancelled or the service no longer answers. `patience`: how long, in ms,
  // it waits for a service that stopped answering (restarting, say) before it gives up.
  async function follow(job, { signal, patience = 15000, onChange } = {}) {
    const id = typeof job === "object" ? job.id : job;
    let last = null;
    let lostSince = 0;
    for (;;) {
      if (signal && signal.aborted) throw signal.reason;
      let now;
      try {
        now = await request("/jobs/" + encodeURIComponent(id) + (last ? "?wait=30" : ""), { signal });
        lostSince = 0;
      } catch (e) {
        if (!(e instanceof RawspoolError) || e.name !== "UnreachableError") throw e;
        lostSince = lostSince || Date.now();
        if (Date.now() - lostSince > patience) throw e;
        await new Promise((resolve) => setTimeout(resolve, 500));
        continue;
      }
      if (onChange && (!last || last.state !== now.state)) onChange(now);
      last = now;
      if (now.state === "printed") return now;
      if (now.state === "cancelled") throw new RawspoolError("CancelledError", "job " + id + " was cancelled", { job: now });
      if (now.state === "held") {
        const reason = now.last_error && now.last_error.text ? now.last_error.text : now.state_text;
        throw new RawspoolError("HeldError", "job " + id + " is held: " + reason, { job: now, reason });
      }
    }
  }

  // The service's status: its printers, their queues, its clients (as GET /status).
  const status = () => request("/status");
  // The printers and their states (as GET /printers).
  const printers = async () => (await request("/printers")).printers;

  return { service: base, print, follow, status, printers };
}

const client = connect();
export const print = client.print;
export const follow = client.follow;
export const status = client.status;
export const printers = client.printers;
