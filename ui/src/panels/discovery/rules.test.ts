import { describe, expect, it } from "vitest";
import { isValidIpv4, isValidPort, presenceOf, readPort, remainingSeconds } from "./rules";

describe("isValidIpv4", () => {
  it.each([
    ["192.168.1.1", true],
    ["10.0.0.7", true],
    ["0.0.0.0", true],
    ["255.255.255.255", true],
    ["010.0.0.1", true],
    ["192.168.1", false],
    ["192.168.1.256", false],
    ["1.2.3.4.5", false],
    ["a.b.c.d", false],
    ["1..2.3", false],
    ["192.168.001.1000", false],
    ["192.168.1.", false],
    ["", false],
    ["+1.2.3.4", false],
    ["-1.2.3.4", false],
    ["1.2. 3.4", false],
    [" 10.0.0.7 ", false],
    ["1.2.3.0x1", false],
    ["１.2.3.4", false],
  ])("%j -> %s", (text, ok) => {
    expect(isValidIpv4(text)).toBe(ok);
  });
});

describe("port field", () => {
  it.each([
    ["53317", 53317, true],
    ["1", 1, true],
    ["65535", 65535, true],
    ["65536", 65536, false],
    ["0", 0, false],
    ["", 0, false],
    ["-5", 0, false],
    // What the field shows is what is checked: no silent reading of 12 out of "12.5".
    ["12.5", 0, false],
    ["1e3", 0, false],
  ])("%j reads %i (valid: %s)", (text, port, ok) => {
    expect(readPort(text)).toBe(port);
    expect(isValidPort(readPort(text))).toBe(ok);
  });
});

describe("presenceOf", () => {
  const now = 1_700_000_100_000;
  it.each([
    [0, "never"],
    [now, "active"],
    [now - 14_900, "active"],
    [now - 15_000, "late"],
    [now - 120_000, "late"],
  ] as const)("lastSeen now-%s", (lastSeen, presence) => {
    expect(presenceOf(lastSeen, now)).toBe(presence);
  });
});

describe("remainingSeconds", () => {
  it.each([
    [30_000, 30],
    [10_001, 11],
    [10_000, 10],
    [1, 1],
    [0, 0],
    [-5_000, 0],
  ])("%i ms left -> %i s", (left, seconds) => {
    expect(remainingSeconds(1_000_000 + left, 1_000_000)).toBe(seconds);
  });
});
