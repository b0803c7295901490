import { clsx, type ClassValue } from 'clsx';
import { twMerge } from 'tailwind-merge';

/** The component's classes first, the caller's after; later utilities win conflicts. */
export function cn(...parts: ClassValue[]): string {
  return twMerge(clsx(parts));
}
