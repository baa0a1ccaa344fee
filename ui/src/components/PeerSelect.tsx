import { useState } from "react";

export interface PeerSelectOption {
  value: string;
  label: string;
}

export interface PeerSelectProps {
  ariaLabel: string;
  value: string;
  options: readonly PeerSelectOption[];
  disabled?: boolean;
  onChange: (value: string) => void;
  className: string;
}

/** A drop-down list of peers. With a thousand peers, laying out a thousand options costs every
 *  tab switch a visible pause, so the list holds only the chosen entry until the user reaches
 *  for it (pointer or focus) and again once the focus leaves. */
export function PeerSelect({ ariaLabel, value, options, disabled, onChange, className }: PeerSelectProps) {
  const [engaged, setEngaged] = useState(false);
  const shown = engaged ? options : options.filter((o) => o.value === value);
  return (
    <select
      aria-label={ariaLabel}
      value={value}
      disabled={disabled}
      onChange={(e) => onChange(e.target.value)}
      onPointerDown={() => setEngaged(true)}
      onFocus={() => setEngaged(true)}
      onBlur={() => setEngaged(false)}
      className={className}
    >
      {shown.map((o) => (
        <option key={o.value} value={o.value}>
          {o.label}
        </option>
      ))}
    </select>
  );
}
