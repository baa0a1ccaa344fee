import { describe, expect, it } from "vitest";
import { device } from "../test/fixtures";
import { otherDevices, pickTarget } from "./peers";

const a = device({ id: "a" });
const b = device({ id: "b" });
const c = device({ id: "c" });

describe("otherDevices", () => {
  it("leaves out the own entry and keeps the order", () => {
    expect(otherDevices([c, a, b], "a").map((d) => d.id)).toEqual(["c", "b"]);
  });
});

describe("pickTarget", () => {
  // candidates, chosen, preferred → target
  it.each([
    [[a, b, c], "c", "b", "c"],
    [[a, b, c], "gone", "b", "b"],
    [[a, b, c], null, "gone", "a"],
    [[a, b, c], null, null, "a"],
    [[], "a", "b", null],
  ])("%#: chosen %s, preferred %s", (candidates, chosen, preferred, want) => {
    expect(pickTarget(candidates, chosen, preferred)?.id ?? null).toBe(want);
  });
});
