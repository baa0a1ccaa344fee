import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { SpeedTestSample } from "../../api/types";
import { ThroughputChart } from "./ThroughputChart";

const MB = 1048576;
const sample = (elapsedMs: number, mb: number, phase: SpeedTestSample["phase"] = "download"): SpeedTestSample => ({
  elapsedMs,
  bytesPerSec: mb * MB,
  phase,
});

function drawn(samples: SpeedTestSample[], totalMs = 10_000) {
  const { container } = render(<ThroughputChart samples={samples} totalMs={totalMs} />);
  const svg = screen.getByRole("img", { name: "局域网吞吐随时间变化的折线图" });
  const texts = [...container.querySelectorAll("text")].map((t) => t.textContent);
  return { container, svg, texts };
}

describe("ThroughputChart", () => {
  it("waits for the first sample", () => {
    render(<ThroughputChart samples={[]} totalMs={10_000} />);
    expect(screen.getByText("等待第一个采样点…")).toBeInTheDocument();
    expect(screen.queryByRole("img")).toBeNull();
  });

  it("draws each phase as one line in chart units, clamping late samples to the right edge", () => {
    const { container } = drawn([
      sample(0, 0),
      sample(5000, 40),
      sample(6000, 20, "upload"),
      sample(12_000, 10, "upload"),
    ]);
    // maxY 40: y(40) = 16, y(20) = 124, y(10) = 178, y(0) = 232; x(5000) = 52 + 366.
    const path = (phase: string) => container.querySelector(`path[data-series="${phase}"]`);
    expect(path("download")).toHaveAttribute("d", "M52.0,232.0 L418.0,16.0");
    expect(path("upload")).toHaveAttribute("d", "M491.2,124.0 L784.0,178.0");
    expect(path("download")).toHaveAttribute("stroke", "#059669");
    expect(path("upload")).toHaveAttribute("stroke", "#8B5CF6");
  });

  it("labels five ticks and six times", () => {
    const { texts } = drawn([sample(250, 112.3)]);
    expect(texts.slice(0, 6)).toEqual(["0.0", "50.0", "100", "150", "200", "MB/s"]);
    expect(texts.slice(6, 12)).toEqual(["0s", "2s", "4s", "6s", "8s", "10s"]);
  });

  it("marks each series' first highest sample, with the label left of points beyond x 680", () => {
    const { container } = drawn([
      sample(1000, 94.2),
      sample(2000, 94.2),
      sample(9500, 30, "upload"),
    ]);
    const peak = (phase: string) => container.querySelector(`g[data-peak="${phase}"]`)!;
    const down = peak("download");
    expect(down).toHaveAttribute("data-x", "125.2");
    expect(down.querySelector("text")).toHaveTextContent("下行峰值 94.2");
    expect(down.querySelector("text")).toHaveAttribute("text-anchor", "start");
    expect(down.querySelector("text")).toHaveAttribute("x", String(52 + 73.2 + 8));

    const up = peak("upload");
    const upX = 52 + 0.95 * 732;
    expect(up.querySelector("text")).toHaveTextContent("上行峰值 30.0");
    expect(up.querySelector("text")).toHaveAttribute("text-anchor", "end");
    expect(Number(up.querySelector("text")!.getAttribute("x"))).toBeCloseTo(upX - 8, 6);
    expect(up.querySelector("circle")).toHaveAttribute("r", "4");
  });

  it("shows the nearest sample under the pointer and forgets it on leave", () => {
    const { svg, container } = drawn([sample(0, 10), sample(5000, 40), sample(6000, 20, "upload")]);
    svg.getBoundingClientRect = () => ({ left: 100, width: 400, top: 0, height: 260, right: 500, bottom: 260, x: 100, y: 0, toJSON: () => ({}) });

    // 290 px in = chart x 580, nearer x(6000) = 491.2 than x(5000) = 418.
    fireEvent.mouseMove(svg, { clientX: 390 });
    const tip = screen.getByRole("tooltip");
    expect(tip).toHaveTextContent("6.00s");
    expect(tip).toHaveTextContent("上行 20.00 MB/s");
    expect(tip.style.left).toBe(`${(580 / 800) * 100}%`);
    expect(container.querySelector('[data-testid="hover-line"]')).toHaveAttribute("x1", "491.2");
    expect(container.querySelector('[data-testid="hover-dot"]')).toHaveAttribute("fill", "#8B5CF6");

    fireEvent.mouseMove(svg, { clientX: 499 });
    expect(screen.getByRole("tooltip").style.left).toBe("85%");

    fireEvent.mouseLeave(svg);
    expect(screen.queryByRole("tooltip")).toBeNull();
    expect(container.querySelector('[data-testid="hover-line"]')).toBeNull();
  });
});
