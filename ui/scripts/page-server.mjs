// Serves the built page to a Playwright context from a made-up origin, with the content
// policy the shell serves it with; every request that would leave the page is refused.
import { existsSync } from "node:fs";
import { readFile } from "node:fs/promises";
import path from "node:path";

export const ORIGIN = "http://corvanta.test";
// The policy the shell serves the page with: no inline code, no requests of its own.
const CSP =
  "default-src 'self'; img-src 'self' corvanta-file: data:; connect-src 'none'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
const MIME = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".woff2": "font/woff2",
};

/** A handler for context.route("**\/*", ...) that serves the files of `dist`. */
export function servePage(dist) {
  return async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) return route.abort("blockedbyclient");
    const rel = url.pathname === "/" ? "/index.html" : decodeURIComponent(url.pathname);
    const file = path.join(dist, path.normalize(rel));
    if (!file.startsWith(dist + path.sep) || !existsSync(file)) return route.fulfill({ status: 404, body: "" });
    const headers = { "content-type": MIME[path.extname(file)] || "application/octet-stream" };
    if (rel === "/index.html") headers["content-security-policy"] = CSP;
    return route.fulfill({ status: 200, headers, body: await readFile(file) });
  };
}
