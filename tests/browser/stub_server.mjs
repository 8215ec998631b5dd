// A stand-in for profile-serve that answers the served page's routes from the brute-force model
// (tests only; ZOR_SERVE_STUB=1). It checks the token and the parameters loosely: the real
// server's own tests hold it to the rules.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { Model, pageData, timelineWords } from "./model.mjs";
import { sourceDir } from "./support.mjs";

export async function startStubServer(html) {
  const model = new Model(pageData(html));
  const template = fs.readFileSync(path.join(sourceDir, "cli/viewer/profile.html"), "utf8");
  const page = template.replace("__PROFILE_JSON__", () => '{"served":true}');
  const token = "0123456789abcdef0123456789abcdef";
  const int = (params, name) => Number(params.get(name));
  const server = http.createServer((request, response) => {
    const url = new URL(request.url, "http://localhost");
    const params = url.searchParams;
    const send = (status, type, body) => {
      response.writeHead(status, { "Content-Type": type, "Cache-Control": "no-store" });
      response.end(body);
    };
    const json = (value) => send(200, "application/json", JSON.stringify(value));
    const binary = (typed) => send(200, "application/octet-stream", Buffer.from(typed.buffer, typed.byteOffset, typed.byteLength));
    if (params.get("token") !== token) return send(403, "text/plain", "forbidden");
    switch (url.pathname) {
      case "/": return send(200, "text/html; charset=utf-8", page);
      case "/api/profile": return json(model.profile());
      case "/api/overview": {
        const width = int(params, "width");
        return binary(Float64Array.from(model.overview(width).flat()));
      }
      case "/api/timeline": {
        const width = int(params, "width");
        const answer = model.timeline(int(params, "start"), int(params, "end"), width, int(params, "limit"));
        return binary(timelineWords(model, answer, width));
      }
      case "/api/active": return json(model.active(int(params, "offset")));
      case "/api/sample": return json(model.sample(int(params, "row"), int(params, "offset")));
      default: return send(404, "text/plain", "not found");
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/?token=${token}`,
    close: () => new Promise((resolve) => server.close(() => resolve(0))),
  };
}
