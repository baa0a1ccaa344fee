import { describe, expect, it } from "vitest";
import {
  formatBytes,
  formatClock,
  formatDateTime,
  formatEta,
  formatSpeed,
  osName,
  progressPercent,
  shortFingerprint,
} from "./format";

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [-5, "0 B"],
    [Number.NaN, "0 B"],
    [Number.POSITIVE_INFINITY, "0 B"],
    [null, "0 B"],
    [0.5, "0.5 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "1.5 KB"],
    [1048575, "1024 KB"],
    [1048576, "1 MB"],
    [1024 ** 3, "1 GB"],
    [1024 ** 4, "1 TB"],
    [1024 ** 5, "1 PB"],
    [2 ** 60, "1024 PB"],
  ])("%s bytes read %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });

  it("takes the decimals, a negative count as none", () => {
    expect(formatBytes(1234567, 2)).toBe("1.18 MB");
    expect(formatBytes(1536, -1)).toBe("2 KB");
  });

  it("reads a non-number as nothing", () => {
    expect(formatBytes("12" as unknown as number)).toBe("0 B");
  });
});

describe("formatSpeed", () => {
  it.each([
    [null, "0 B/s"],
    [0, "0 B/s"],
    [Number.NaN, "0 B/s"],
    [5 * 1048576, "5 MB/s"],
    [1536, "1.5 KB/s"],
  ])("%s reads %s", (bps, text) => {
    expect(formatSpeed(bps)).toBe(text);
  });
});

describe("formatEta", () => {
  it.each([
    [null, "--"],
    [0, "--"],
    [-3, "--"],
    [Number.POSITIVE_INFINITY, "--"],
    [59.2, "60秒"],
    [1, "1秒"],
    [61, "1分1秒"],
    [119.5, "1分60秒"],
    [3599, "59分59秒"],
    [3600, "1小时0分"],
    [7325, "2小时2分"],
  ])("%s s reads %s", (seconds, text) => {
    expect(formatEta(seconds)).toBe(text);
  });
});

describe("progressPercent", () => {
  it.each([
    [5, 0, 0],
    [1, 3, 33],
    [2, 3, 67],
    [7, 5, 100],
    [1, 200, 1],
    [-1, 5, 0],
    [3, Number.NaN, 0],
    [Number.NaN, 5, 0],
  ])("(%s, %s) is %s", (done, total, pct) => {
    expect(progressPercent(done, total)).toBe(pct);
  });
});

describe("shortFingerprint", () => {
  it.each([
    ["SHA256:g1:g2:g3:g4:g5:g6:g7:g8", "SHA256:g1:g2…g7:g8"],
    ["g1:g2:g3:g4:g5", "SHA256:g1:g2…g4:g5"],
    ["SHA256:aa:bb:cc:dd", "SHA256:aa:bb:cc:dd"],
    ["aa:bb", "aa:bb"],
    ["", ""],
  ])("%s reads %s", (fp, text) => {
    expect(shortFingerprint(fp)).toBe(text);
  });
});

describe("osName", () => {
  it.each([
    ["android", "Android"],
    ["pc_windows", "Windows"],
    ["pc_mac", "macOS"],
    ["pc_linux", "Linux"],
    ["unknown", "未知系统"],
    ["toaster", "未知系统"],
  ])("%s is %s", (type, name) => {
    expect(osName(type)).toBe(name);
  });
});

describe("formatClock and formatDateTime", () => {
  // Their kept formatters write what the Date methods write with the same fields.
  it.each([0, 1_700_000_000_000, 1_734_567_890_123, Date.now(), Number.NaN, 9e15])("%s", (ms) => {
    const d = new Date(ms);
    expect(formatClock(ms)).toBe(d.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" }));
    expect(formatDateTime(ms)).toBe(
      d.toLocaleString(undefined, { month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit" }),
    );
  });
});
