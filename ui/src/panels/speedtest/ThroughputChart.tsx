import { useEffect, useRef, useState, type MouseEvent } from "react";
import type { SpeedTestSample } from "../../api/types";
import { chartScale, phaseStyles, seriesOf, toMegabytes, type SeriesPhase } from "./chartScale";

export const CHART_WIDTH = 800;
export const CHART_HEIGHT = 260;
const MARGIN = { top: 16, right: 16, bottom: 28, left: 52 };
const PLOT_WIDTH = CHART_WIDTH - MARGIN.left - MARGIN.right; // 732
const PLOT_HEIGHT = CHART_HEIGHT - MARGIN.top - MARGIN.bottom; // 216
const PLOT_RIGHT = MARGIN.left + PLOT_WIDTH;
const PLOT_BOTTOM = MARGIN.top + PLOT_HEIGHT;
/** A peak whose point lies right of this carries its label on its left. */
const LABEL_FLIP_X = 680;
const SERIES: readonly SeriesPhase[] = ["download", "upload"];

export interface ThroughputChartProps {
  samples: SpeedTestSample[];
  totalMs: number;
}

export function xOf(elapsedMs: number, totalMs: number): number {
  return MARGIN.left + (Math.min(elapsedMs, totalMs) / totalMs) * PLOT_WIDTH;
}

export function yOf(mb: number, maxY: number): number {
  return MARGIN.top + PLOT_HEIGHT - (mb / maxY) * PLOT_HEIGHT;
}

function tickLabel(value: number): string {
  return value >= 100 ? value.toFixed(0) : value.toFixed(1);
}

/** Index of the sample drawn nearest to chart x; the first one on ties. */
export function nearestSample(samples: readonly SpeedTestSample[], x: number, totalMs: number): number {
  let best = -1;
  let bestDistance = Infinity;
  samples.forEach((s, i) => {
    const distance = Math.abs(xOf(s.elapsedMs, totalMs) - x);
    if (distance < bestDistance) {
      best = i;
      bestDistance = distance;
    }
  });
  return best;
}

export function ThroughputChart({ samples, totalMs }: ThroughputChartProps) {
  const [hoverX, setHoverX] = useState<number | null>(null);
  // The chart is drawn in 800 units across whatever width the card has; lettering and dots
  // are placed in pixels, so a wider card stretches the lines and leaves the text upright.
  const [width, setWidth] = useState(CHART_WIDTH);
  const boxRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const box = boxRef.current;
    if (!box || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(([entry]) => {
      const w = Math.round(entry.contentRect.width);
      if (w > 0) setWidth(w);
    });
    observer.observe(box);
    return () => observer.disconnect();
  }, []);

  if (samples.length === 0) {
    return (
      <div ref={boxRef}>
        <div className="flex h-[260px] items-center justify-center text-sm text-stone-400 dark:text-stone-500">
          等待第一个采样点…
        </div>
      </div>
    );
  }

  const sx = width / CHART_WIDTH;
  const peak = samples.reduce((m, s) => Math.max(m, toMegabytes(s.bytesPerSec)), 0);
  const { maxY, ticks } = chartScale(peak);
  const x = (t: number) => xOf(t, totalMs);
  const y = (mb: number) => yOf(mb, maxY);

  const series = SERIES.map((phase) => {
    const points = samples.filter((s) => s.phase === phase);
    const d = points
      .map((s, i) => `${i === 0 ? "M" : "L"}${x(s.elapsedMs).toFixed(1)},${y(toMegabytes(s.bytesPerSec)).toFixed(1)}`)
      .join(" ");
    let top: SpeedTestSample | null = null;
    for (const s of points) if (top === null || toMegabytes(s.bytesPerSec) > toMegabytes(top.bytesPerSec)) top = s;
    return { phase, d, top };
  });

  const hovered = hoverX === null ? -1 : nearestSample(samples, hoverX, totalMs);
  const mark = hovered >= 0 ? samples[hovered] : null;

  const onMove = (e: MouseEvent<SVGSVGElement>) => {
    const rect = e.currentTarget.getBoundingClientRect();
    if (rect.width <= 0) return;
    setHoverX(((e.clientX - rect.left) / rect.width) * CHART_WIDTH);
  };

  return (
    <div ref={boxRef} className="relative">
      <svg
        viewBox={`0 0 ${width} ${CHART_HEIGHT}`}
        preserveAspectRatio="none"
        className="block h-[260px] w-full"
        role="img"
        aria-label="局域网吞吐随时间变化的折线图"
        onMouseMove={onMove}
        onMouseLeave={() => setHoverX(null)}
      >
        <g transform={`scale(${sx} 1)`}>
          {ticks.map((tick) => (
            <line
              key={tick}
              x1={MARGIN.left}
              x2={PLOT_RIGHT}
              y1={y(tick)}
              y2={y(tick)}
              strokeWidth={1}
              vectorEffect="non-scaling-stroke"
              className="stroke-stone-200 dark:stroke-stone-800"
            />
          ))}
          {series.map(({ phase, d }) =>
            d === "" ? null : (
              <path
                key={phase}
                d={d}
                data-series={phase}
                fill="none"
                stroke={phaseStyles[phase].color}
                strokeWidth={2}
                strokeLinejoin="round"
                strokeLinecap="round"
                vectorEffect="non-scaling-stroke"
              />
            ),
          )}
          {mark ? (
            <line
              data-testid="hover-line"
              x1={x(mark.elapsedMs)}
              x2={x(mark.elapsedMs)}
              y1={MARGIN.top}
              y2={PLOT_BOTTOM}
              strokeWidth={1}
              strokeDasharray="3 3"
              vectorEffect="non-scaling-stroke"
              pointerEvents="none"
              className="stroke-stone-400 dark:stroke-stone-500"
            />
          ) : null}
        </g>
        {ticks.map((tick) => (
          <text
            key={tick}
            x={(MARGIN.left - 8) * sx}
            y={y(tick) + 3}
            textAnchor="end"
            fontSize={10}
            className="fill-stone-400 tabular-nums dark:fill-stone-500"
          >
            {tickLabel(tick)}
          </text>
        ))}
        <text x={(MARGIN.left - 8) * sx} y={11} textAnchor="end" fontSize={9} className="fill-stone-400 dark:fill-stone-500">
          MB/s
        </text>
        {[0, 1, 2, 3, 4, 5].map((k) => {
          const t = (totalMs / 5) * k;
          return (
            <text
              key={k}
              x={x(t) * sx}
              y={252}
              textAnchor="middle"
              fontSize={10}
              className="fill-stone-400 tabular-nums dark:fill-stone-500"
            >
              {`${(t / 1000).toFixed(0)}s`}
            </text>
          );
        })}
        {series.map(({ phase, top }) => {
          if (top === null) return null;
          const px = x(top.elapsedMs);
          const mb = toMegabytes(top.bytesPerSec);
          const py = y(mb);
          const flip = px > LABEL_FLIP_X;
          return (
            <g key={phase} data-peak={phase} data-x={px.toFixed(1)}>
              <circle
                cx={px * sx}
                cy={py}
                r={4}
                fill={phaseStyles[phase].color}
                strokeWidth={2}
                className="stroke-white dark:stroke-stone-900"
              />
              <text
                x={(flip ? px - 8 : px + 8) * sx}
                y={py - 7}
                textAnchor={flip ? "end" : "start"}
                fontSize={10}
                fontWeight={600}
                fill={phaseStyles[phase].color}
              >
                {`${phaseStyles[phase].label}峰值 ${mb.toFixed(1)}`}
              </text>
            </g>
          );
        })}
        {mark ? (
          <circle
            data-testid="hover-dot"
            cx={x(mark.elapsedMs) * sx}
            cy={y(toMegabytes(mark.bytesPerSec))}
            r={4}
            pointerEvents="none"
            fill={phaseStyles[seriesOf(mark.phase)].color}
          />
        ) : null}
      </svg>
      {mark && hoverX !== null ? (
        <div
          role="tooltip"
          className="pointer-events-none absolute top-2 rounded-lg border border-stone-200 bg-white/95 px-2.5 py-1.5 text-xs shadow-md dark:border-stone-700 dark:bg-stone-800/95"
          style={{ left: `${Math.min(hoverX / CHART_WIDTH, 0.85) * 100}%` }}
        >
          <div className="font-mono font-semibold text-stone-700 tabular-nums dark:text-stone-200">
            {(mark.elapsedMs / 1000).toFixed(2)}s
          </div>
          <div className="mt-0.5 flex items-center gap-1.5 whitespace-nowrap text-stone-600 tabular-nums dark:text-stone-300">
            <span className="h-2 w-2 rounded-full" style={{ backgroundColor: phaseStyles[seriesOf(mark.phase)].color }} />
            {phaseStyles[seriesOf(mark.phase)].label} {toMegabytes(mark.bytesPerSec).toFixed(2)} MB/s
          </div>
        </div>
      ) : null}
    </div>
  );
}
