import { describe, expect, it } from "vitest";
import { logEntry } from "../../test/fixtures";
import { formatLogTime, hasPayload, matchesEntry, matchingEntries, prettyDetails, type ProtocolFilter } from "./rules";

const probe = logEntry({
  protocol: "UDP",
  direction: "IN",
  action: "PROBE_REPLY",
  fromEndpoint: "192.168.1.20:53317",
  toEndpoint: "192.168.1.10:53317",
  summary: "收到单播探测回应",
  status: "ERROR",
  details: '{"reason":"error"}',
});

describe("matchesEntry", () => {
  it.each<[string, ProtocolFilter, string, boolean]>([
    ["ALL with no search", "ALL", "", true],
    ["own protocol", "UDP", "", true],
    ["other protocol", "HTTP", "", false],
    ["action, lower case", "ALL", "probe", true],
    ["action, mixed case", "UDP", "Probe_Reply", true],
    ["source endpoint", "ALL", "192.168.1.20", true],
    ["target endpoint", "ALL", "1.10:533", true],
    ["summary", "ALL", "单播探测", true],
    ["search is not trimmed", "ALL", " probe", false],
    ["status is not searched", "ALL", "error", false],
    ["details are not searched", "ALL", "reason", false],
    ["protocol is not searched", "ALL", "udp", false],
    ["direction is not searched", "ALL", "in", false],
    ["filter and search both hold", "HTTP", "probe", false],
  ])("%s", (_, filter, search, expected) => {
    expect(matchesEntry(probe, filter, search)).toBe(expected);
  });

  it("shows other protocol words only under ALL", () => {
    const ws = logEntry({ protocol: "WS" });
    expect(matchesEntry(ws, "ALL", "")).toBe(true);
    expect(["UDP", "HTTP", "WSS", "FAULT"].some((f) => matchesEntry(ws, f as ProtocolFilter, ""))).toBe(false);
    expect(matchesEntry(logEntry({ protocol: "wss" }), "WSS", "")).toBe(false);
  });

  it("keeps the log's order", () => {
    const logs = [
      logEntry({ id: "3", protocol: "WSS" }),
      logEntry({ id: "2", protocol: "HTTP" }),
      logEntry({ id: "1", protocol: "WSS" }),
    ];
    expect(matchingEntries(logs, "WSS", "").map((e) => e.id)).toEqual(["3", "1"]);
  });
});

describe("payload", () => {
  it.each([
    ['{"fileId":"f-1","chunks":[1,2]}', '{\n  "fileId": "f-1",\n  "chunks": [\n    1,\n    2\n  ]\n}'],
    ["[]", "[]"],
    ["not json {", "not json {"],
    ['{"a":1', '{"a":1'],
  ])("%j", (details, shown) => {
    expect(prettyDetails(details)).toBe(shown);
  });

  it.each([
    ["", false],
    ["{}", false],
    ['{"a":1}', true],
    ["raw text", true],
  ])("%j has a payload: %s", (details, expected) => {
    expect(hasPayload(details)).toBe(expected);
  });
});

it("formats the row time as two-digit local hours, minutes and seconds", () => {
  expect(formatLogTime(new Date(2024, 0, 2, 3, 4, 5).getTime())).toBe("03:04:05");
  expect(formatLogTime(new Date(2024, 0, 2, 23, 59, 9).getTime())).toBe("23:59:09");
});
