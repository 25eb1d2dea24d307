// The daemon's RPC endpoint: one JSON request per call. Every failure becomes an RpcError whose
// kind says whether the daemon was unreachable, refused the request, or answered with an
// error result (its text is the message).

const RPC_URL = new URL("../rpc", window.location.href).href;

export class RpcError extends Error {
  constructor(message, kind) {
    super(message);
    this.kind = kind; // "unreachable", "refused" or "result"
  }
}

export async function rpc(method, args = {}) {
  let response;
  try {
    response = await fetch(RPC_URL, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ method, arguments: args }),
      credentials: "same-origin",
      cache: "no-store",
    });
  } catch {
    throw new RpcError("The daemon cannot be reached", "unreachable");
  }
  if (!response.ok) {
    throw new RpcError(`The daemon refused the request: ${response.status} ${response.statusText}`, "refused");
  }
  let answer;
  try {
    answer = await response.json();
  } catch {
    throw new RpcError("The daemon's answer is not JSON", "refused");
  }
  if (answer.result !== "success") throw new RpcError(String(answer.result), "result");
  return answer.arguments ?? {};
}
