import { describe, expect, it } from "vitest";
import { chartScale, formatRate, niceStep, toMegabytes } from "./chartScale";

describe("niceStep", () => {
  it.each([
    [0, 1],
    [-3, 1],
    [Number.NaN, 1],
    [1, 1],
    [1.01, 2],
    [2, 2],
    [2.01, 5],
    [5, 5],
    [5.01, 10],
    [9.99, 10],
    [10, 10],
    [28.075, 50], // 112.3 / 4
    [0.25, 0.5], // the scale's floor of 1 MB/s, over four
    [0.2, 0.2],
    [0.07, 0.1],
    [1000, 1000],
    [1234, 2000],
  ])("niceStep(%s) = %s", (r, step) => {
    expect(niceStep(r)).toBeCloseTo(step, 12);
  });
});

describe("chartScale", () => {
  it.each([
    [112.3, [0, 50, 100, 150, 200]],
    [0.4, [0, 0.5, 1, 1.5, 2]],
    [0, [0, 0.5, 1, 1.5, 2]],
    [40, [0, 10, 20, 30, 40]],
    [40.01, [0, 20, 40, 60, 80]],
    [20, [0, 5, 10, 15, 20]],
    [100, [0, 50, 100, 150, 200]],
  ])("fastest %s MB/s gives ticks %j", (peak, ticks) => {
    const scale = chartScale(peak);
    expect(scale.ticks).toHaveLength(5);
    scale.ticks.forEach((t, i) => expect(t).toBeCloseTo(ticks[i], 12));
    expect(scale.maxY).toBeCloseTo(ticks[4], 12);
  });
});

describe("rates", () => {
  it.each([
    [99.94, "99.9"],
    [100.2, "100"],
    [0, "0.0"],
    [1234.56, "1235"],
  ])("formatRate(%s) = %s", (mb, text) => {
    expect(formatRate(mb)).toBe(text);
  });

  it("reads bytes per second as MB/s and an unmeasured rate as 0", () => {
    expect(toMegabytes(1048576)).toBe(1);
    expect(toMegabytes(null)).toBe(0);
    expect(toMegabytes(Number.POSITIVE_INFINITY)).toBe(0);
  });
});
