// Icons of the signed-in screens: machine cards, lease tabs and pickers.
import type { SVGProps } from 'react';

type IconProps = SVGProps<SVGSVGElement> & { size?: number };

const icon = (paths: string[]) =>
  function Icon({ size = 20, ...rest }: IconProps) {
    return (
      <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={2} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" {...rest}>
        {paths.map((d) => (
          <path key={d} d={d} />
        ))}
      </svg>
    );
  };

export const MonitorIcon = icon(['M4 4h16v12H4z', 'M8 20h8', 'M12 16v4']);
export const ClockIcon = icon(['M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18z', 'M12 7v5l3 2']);
export const ChevronDownIcon = icon(['m6 9 6 6 6-6']);
export const ArrowLeftIcon = icon(['M19 12H5', 'm12 19-7-7 7-7']);
export const GripIcon = icon(['M9 5h.01', 'M15 5h.01', 'M9 12h.01', 'M15 12h.01', 'M9 19h.01', 'M15 19h.01']);
export const CheckIcon = icon(['M20 6 9 17l-5-5']);
export const KeyIcon = icon(['M15 7a4 4 0 1 0-3.9 5H12l1 1h2v2h2v2h3v-3l-5.1-5.1A4 4 0 0 0 15 7z']);
export const VolumeMutedIcon = icon(['M11 5 6 9H2v6h4l5 4V5z', 'm22 9-6 6', 'm16 9 6 6']);
export const VolumeLowIcon = icon(['M11 5 6 9H2v6h4l5 4V5z', 'M15.5 8.5a5 5 0 0 1 0 7']);
export const VolumeHighIcon = icon(['M11 5 6 9H2v6h4l5 4V5z', 'M15.5 8.5a5 5 0 0 1 0 7', 'M19 5a10 10 0 0 1 0 14']);
