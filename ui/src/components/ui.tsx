import {
  useEffect,
  useRef,
  useState,
  type ButtonHTMLAttributes,
  type CSSProperties,
  type HTMLAttributes,
  type InputHTMLAttributes,
  type ReactNode,
} from 'react';
import { createPortal } from 'react-dom';
import { cn } from './cn';
import { holdDialog } from './dialogCounter';
import { useDismiss } from './useDismiss';
import { AlertCircleIcon, SearchIcon, XIcon } from './icons';
import { useTexts } from '../i18n/texts';

// ---- Button ---------------------------------------------------------------

const BUTTON_BASE =
  'inline-flex items-center justify-center whitespace-nowrap rounded-xl text-sm font-medium ring-offset-background transition-colors focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-offset-2 disabled:pointer-events-none disabled:opacity-50 disabled:cursor-not-allowed disabled:bg-gray-500/20 disabled:text-gray-400';
const BUTTON_VARIANTS = {
  default: 'bg-primary text-primary-foreground hover:bg-primary/90',
  destructive: 'bg-destructive text-destructive-foreground hover:bg-destructive/90',
  outline: 'border border-input bg-background hover:bg-accent hover:text-accent-foreground',
  secondary: 'bg-secondary text-secondary-foreground hover:bg-secondary/80',
  ghost: 'hover:bg-accent hover:text-accent-foreground',
  link: 'text-primary underline-offset-4 hover:underline',
  success: 'bg-green-500/10 text-green-400 border border-green-500/20 hover:bg-green-500/20',
  danger: 'bg-red-500/10 text-red-400 border border-red-500/20 hover:bg-red-500/20',
  warning: 'bg-orange-500/10 text-orange-400 border border-orange-500/20 hover:bg-orange-500/20',
  info: 'bg-cyan-500/10 text-cyan-400 border border-cyan-500/20 hover:bg-cyan-500/20',
};
const BUTTON_SIZES = {
  default: 'optical-center h-10 px-4',
  sm: 'optical-center h-9 rounded-xl px-3',
  lg: 'optical-center h-11 rounded-xl px-8',
  icon: 'h-10 w-10',
  'icon-sm': 'h-8 w-8',
};

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: keyof typeof BUTTON_VARIANTS;
  size?: keyof typeof BUTTON_SIZES;
}

export function Button({ variant = 'default', size = 'default', className, type = 'button', ...rest }: ButtonProps) {
  return <button type={type} className={cn(BUTTON_BASE, BUTTON_VARIANTS[variant], BUTTON_SIZES[size], className)} {...rest} />;
}

// ---- Badge ----------------------------------------------------------------

const BADGE_VARIANTS = {
  default: 'border-transparent bg-primary text-primary-foreground hover:bg-primary/80',
  secondary: 'border-white/10 bg-white/5 text-white/70',
  destructive: 'border-transparent bg-destructive text-destructive-foreground hover:bg-destructive/80',
  ghost: 'border-transparent bg-gray-500/10 border-gray-500/20 text-gray-500',
  outline: 'text-foreground',
  success: 'border-green-500/20 bg-green-500/10 text-green-400',
  warning: 'border-yellow-500/20 bg-yellow-500/10 text-yellow-400',
  error: 'border-red-500/20 bg-red-500/10 text-red-400',
  info: 'border-cyan-500/20 bg-cyan-500/10 text-cyan-400',
};

export function Badge({
  variant = 'default',
  className,
  ...rest
}: HTMLAttributes<HTMLDivElement> & { variant?: keyof typeof BADGE_VARIANTS }) {
  return (
    <div
      className={cn(
        'optical-center inline-flex h-6 shrink-0 items-center justify-center gap-1 rounded-lg border px-2.5 text-[11px] font-semibold tracking-wide whitespace-nowrap transition-colors focus:outline-none focus:ring-2 focus:ring-ring focus:ring-offset-2',
        BADGE_VARIANTS[variant],
        className,
      )}
      {...rest}
    />
  );
}

// ---- Card family ------------------------------------------------------------

type DivProps = HTMLAttributes<HTMLDivElement>;
export const Card = ({ className, ...r }: DivProps) => (
  <div className={cn('rounded-xl border border-white/10 bg-card shadow-sm', className)} {...r} />
);
export const CardHeader = ({ className, ...r }: DivProps) => (
  <div className={cn('flex flex-col space-y-1.5 p-6', className)} {...r} />
);
export const CardTitle = ({ className, ...r }: HTMLAttributes<HTMLHeadingElement>) => (
  <h3 className={cn('text-2xl font-semibold leading-none tracking-tight', className)} {...r} />
);
export const CardDescription = ({ className, ...r }: HTMLAttributes<HTMLParagraphElement>) => (
  <p className={cn('text-sm text-gray-400', className)} {...r} />
);
export const CardContent = ({ className, ...r }: DivProps) => <div className={cn('p-6 pt-0', className)} {...r} />;
export const CardFooter = ({ className, ...r }: DivProps) => (
  <div className={cn('flex items-center p-6 pt-0', className)} {...r} />
);

// ---- Input ----------------------------------------------------------------

export function Input({ className, ...rest }: InputHTMLAttributes<HTMLInputElement>) {
  return (
    <input
      className={cn(
        'flex h-10 w-full rounded-xl border border-white/10 bg-black/40 px-3 py-2 text-sm text-white ring-offset-background file:border-0 file:bg-transparent file:text-sm file:font-medium placeholder:text-gray-500 focus-visible:outline-none focus-visible:ring-1 focus-visible:ring-cyan-500/50 focus-visible:border-cyan-500/50 disabled:cursor-not-allowed disabled:opacity-50 transition-all',
        className,
      )}
      {...rest}
    />
  );
}

// ---- Choice button --------------------------------------------------------------

export function ChoiceButton({
  active = false,
  disabled = false,
  toggle = false,
  plain = false,
  title,
  className,
  onClick,
  children,
}: {
  active?: boolean;
  disabled?: boolean;
  toggle?: boolean;
  plain?: boolean;
  title?: string;
  className?: string;
  onClick?: () => void;
  children: ReactNode;
}) {
  const look = active
    ? plain
      ? 'bg-white/10 text-white'
      : 'border border-cyan-500/40 bg-cyan-500/10 text-cyan-200'
    : disabled
      ? plain
        ? 'cursor-not-allowed text-gray-600'
        : 'cursor-not-allowed border border-white/5 text-gray-600'
      : plain
        ? 'text-gray-400 hover:bg-white/5 hover:text-gray-200'
        : 'border border-white/10 bg-white/[0.02] text-gray-300 hover:border-white/20';
  return (
    <button
      type="button"
      title={title}
      aria-disabled={disabled || undefined}
      aria-pressed={toggle ? active : undefined}
      className={cn('rounded-lg px-3 py-2 text-[13px] transition-colors', look, active && disabled && 'cursor-not-allowed', className)}
      onClick={() => {
        if (!disabled) onClick?.();
      }}
    >
      {children}
    </button>
  );
}

// ---- Labelled field, empty state, load failure, search row -----------------------

export function Field({ label, value, className, children }: { label: ReactNode; value?: ReactNode; className?: string; children: ReactNode }) {
  return (
    <div className={cn('flex flex-col gap-2', className)}>
      <div className="flex items-baseline justify-between">
        <span className="text-[13px] font-medium text-gray-300">{label}</span>
        {value !== undefined && <span className="font-mono text-[13px] text-cyan-300">{value}</span>}
      </div>
      {children}
    </div>
  );
}

export function EmptyState({
  icon,
  title,
  description,
  action,
  className,
}: {
  icon: ReactNode;
  title: ReactNode;
  description?: ReactNode;
  action?: ReactNode;
  className?: string;
}) {
  return (
    <div className={cn('flex flex-col items-center text-center', className)}>
      <div className="flex h-12 w-12 items-center justify-center rounded-full border border-white/10 bg-white/5 text-gray-500">
        {icon}
      </div>
      <div className="mt-3 text-[13px] font-semibold text-white">{title}</div>
      {description && <div className="mt-1 text-xs leading-relaxed text-gray-500">{description}</div>}
      {action && <div className="mt-3">{action}</div>}
    </div>
  );
}

export function LoadFailure({ title, retrying, onRetry, className }: { title: ReactNode; retrying?: boolean; onRetry: () => void; className?: string }) {
  const t = useTexts();
  return (
    <EmptyState
      className={className}
      icon={<AlertCircleIcon size={20} />}
      title={title}
      description={t.loadFailedSub}
      action={
        <Button variant="outline" size="sm" disabled={retrying} onClick={onRetry}>
          {t.retryConnect}
        </Button>
      }
    />
  );
}

export function SearchRow({
  query,
  placeholder,
  onQuery,
  count,
  action,
}: {
  query: string;
  placeholder: string;
  onQuery: (q: string) => void;
  count?: ReactNode;
  action?: ReactNode;
}) {
  return (
    <div className="flex items-center gap-3">
      <div className="relative flex-1">
        <SearchIcon size={16} className="pointer-events-none absolute top-1/2 left-3 -translate-y-1/2 text-gray-500" />
        <Input className="h-9 pl-9 text-[13px]" value={query} placeholder={placeholder} onChange={(e) => onQuery(e.target.value)} />
      </div>
      {count !== undefined && <span className="text-xs text-gray-500 tabular-nums">{count}</span>}
      {action}
    </div>
  );
}

// ---- Spinner, glow, wordmark, app icon -----------------------------------------

export function Spinner({ size = 36, className }: { size?: number; className?: string }) {
  const r = size / 2 - 1;
  const c = size / 2;
  return (
    <svg width={size} height={size} viewBox={`0 0 ${size} ${size}`} className={className} role="progressbar" aria-busy="true">
      <circle cx={c} cy={c} r={r} fill="none" strokeWidth={2} stroke="rgb(255 255 255 / 0.1)" />
      <circle
        cx={c}
        cy={c}
        r={r}
        fill="none"
        strokeWidth={2}
        pathLength={100}
        strokeDasharray="25 75"
        transform={`rotate(-90 ${c} ${c})`}
        className="pv-spin-arc stroke-cyan-400"
      />
    </svg>
  );
}

export function BackgroundGlow() {
  return (
    <div
      aria-hidden="true"
      className="pointer-events-none absolute inset-0 -z-0"
      style={{
        background: 'radial-gradient(60% 45% at 45% 62%, rgba(52,211,153,0.09), rgba(52,211,153,0.03) 45%, transparent 75%)',
      }}
    />
  );
}

export function Wordmark({ size = 24, className }: { size?: number; className?: string }) {
  return (
    <span className={cn('cap-box font-bold tracking-tight', className)} style={{ fontSize: size, lineHeight: 1 }}>
      Pelsár
    </span>
  );
}

// Rendered from ui/icon.svg when the bundle is built (vite.config.ts).
export const APP_ICON_URL = '/128x128.png';

export function AppIcon({ size = 24, alt = '', className }: { size?: number; alt?: string; className?: string }) {
  return (
    <img src={APP_ICON_URL} width={size} height={size} alt={alt} draggable={false} className={cn('select-none', className)} />
  );
}

// ---- Modal -----------------------------------------------------------------------

export interface ModalProps {
  open: boolean;
  onClose: () => void;
  title?: ReactNode;
  subtitle?: ReactNode;
  header?: ReactNode;
  footer?: ReactNode;
  bare?: boolean;
  panelClassName?: string;
  contentClassName?: string;
  dismissible?: boolean;
  children?: ReactNode;
}

export function Modal(props: ModalProps) {
  if (!props.open) return null;
  return <OpenModal {...props} />;
}

function OpenModal({ onClose, title, subtitle, header, footer, bare, panelClassName, contentClassName, dismissible = true, children }: ModalProps) {
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  useEffect(() => {
    const release = holdDialog();
    const prevOverflow = document.body.style.overflow;
    document.body.style.overflow = 'hidden';
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && dismissible) closeRef.current();
    };
    document.addEventListener('keydown', onKey);
    return () => {
      release();
      document.body.style.overflow = prevOverflow;
      document.removeEventListener('keydown', onKey);
    };
  }, [dismissible]);
  return createPortal(
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/80 p-4 backdrop-blur-sm">
      {dismissible && (
        <button type="button" aria-label="Close modal backdrop" className="absolute inset-0 h-full w-full cursor-default" onClick={onClose} />
      )}
      <div
        role="dialog"
        aria-modal="true"
        className={cn('relative flex max-h-[90vh] w-full max-w-4xl flex-col rounded-xl border border-white/10 bg-background shadow-2xl', panelClassName)}
        onClick={(e) => e.stopPropagation()}
      >
        {!bare ? (
          <div className="flex shrink-0 items-center justify-between border-b border-white/10 p-6">
            {header ?? (
              <div>
                <div className="text-xl font-semibold text-white">{title}</div>
                {subtitle && <div className="mt-0.5 text-[13px] text-gray-500">{subtitle}</div>}
              </div>
            )}
            {dismissible && (
              <button type="button" aria-label="Close" className="text-gray-400 hover:text-white" onClick={onClose}>
                <XIcon size={20} />
              </button>
            )}
          </div>
        ) : (
          dismissible && (
            <button type="button" aria-label="Close" className="absolute top-3 right-3 text-gray-400 hover:text-white" onClick={onClose}>
              <XIcon size={16} />
            </button>
          )
        )}
        <div className={cn('overflow-y-auto p-6', contentClassName)}>{children}</div>
        {footer && <div className="shrink-0 px-6 pb-5">{footer}</div>}
      </div>
    </div>,
    document.body,
  );
}

// ---- Popover ----------------------------------------------------------------------

export function Popover({
  trigger,
  children,
  className,
}: {
  trigger: (state: { open: boolean; toggle: () => void }) => ReactNode;
  children: ReactNode | ((close: () => void) => ReactNode);
  className?: string;
}) {
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  useDismiss(ref, open, () => setOpen(false));
  const close = () => setOpen(false);
  return (
    <div ref={ref} className="relative">
      {trigger({ open, toggle: () => setOpen((o) => !o) })}
      {open && (
        <div className={cn('absolute top-full left-0 z-40 mt-2 rounded-xl border border-white/10 bg-popover p-2 shadow-2xl', className)}>
          {typeof children === 'function' ? children(close) : children}
        </div>
      )}
    </div>
  );
}

// ---- Segmented control -------------------------------------------------------------

export interface SegmentOption<V extends string> {
  value: V;
  label: ReactNode;
  activeClassName?: string;
}

const SEGMENT_SIZES = { xs: 'h-6 px-2.5 text-xs', sm: 'h-7 px-3 text-xs', md: 'h-8 px-3.5 text-[13px]' };

export function Segmented<V extends string>({
  options,
  value,
  onChange,
  size = 'md',
  stretch = false,
  className,
}: {
  options: SegmentOption<V>[];
  value: V;
  onChange: (v: V) => void;
  size?: keyof typeof SEGMENT_SIZES;
  stretch?: boolean;
  className?: string;
}) {
  return (
    <div className={cn('flex items-center gap-0.5 rounded-xl border border-white/10 bg-black/40 p-1', stretch && 'w-full', className)}>
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          aria-pressed={o.value === value}
          onClick={() => onChange(o.value)}
          className={cn(
            'optical-center flex items-center justify-center gap-2 rounded-lg font-medium whitespace-nowrap transition-colors',
            SEGMENT_SIZES[size],
            stretch && 'flex-1',
            o.value === value ? (o.activeClassName ?? 'bg-white/10 text-white') : 'text-gray-500 hover:text-gray-300',
          )}
        >
          {typeof o.label === 'string' ? <span className="cap-box">{o.label}</span> : o.label}
        </button>
      ))}
    </div>
  );
}

/** The style that fills a slider's track up to its value (see the slider rule of the stylesheet). */
export function rangeFill(value: number, min: number, max: number): CSSProperties {
  const share = max > min ? Math.min(1, Math.max(0, (value - min) / (max - min))) : 0;
  return { '--fill': `${Math.round(share * 1000) / 10}%` } as CSSProperties;
}
