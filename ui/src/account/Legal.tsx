// The legal documents: their viewer, the agreement tab and the forced acceptance dialog.
import { useEffect, useLayoutEffect, useRef, useState, type RefObject } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { ApiError } from '../api/client';
import { keys, LEGAL_STALE_MS, service } from '../api/catalogue';
import type { Profile } from '../api/records';
import { useLang, type Lang } from '../i18n/lang';
import { useTexts } from '../i18n/texts';
import { Button, Modal, Segmented } from '../components/ui';
import { getSession, setSession, useSession } from '../session/session';

export type LegalDoc = 'terms' | 'privacy';
export const READ_SLACK_PX = 8;

interface LegalSection {
  heading?: string;
  body?: string[];
  lines?: string[];
}
interface LegalDocument {
  title?: string;
  sha256: string;
  updated?: string;
  note?: string;
  sections?: LegalSection[];
}
interface LegalDocuments {
  version: string;
  documents: Record<string, Record<LegalDoc, LegalDocument | undefined> | undefined>;
}

/** Paragraphs of a section: `lines`, else `body` (the service's two names for them). */
export function paragraphsOf(s: LegalSection): string[] {
  const list = Array.isArray(s.lines) ? s.lines : Array.isArray(s.body) ? s.body : [];
  return list.filter((p): p is string => typeof p === 'string');
}

/** How far the box is read: 1 when it needs no scrolling; read once within 8 px of the end. */
export function readingOf(scrollTop: number, box: number, content: number): { fraction: number; read: boolean } {
  if (content <= box + READ_SLACK_PX) return { fraction: 1, read: true };
  return { fraction: Math.min(1, Math.max(0, (scrollTop + box) / content)), read: scrollTop + box >= content - READ_SLACK_PX };
}

function useLegal() {
  return useQuery({ queryKey: keys.legal, queryFn: service.legal as () => Promise<LegalDocuments>, staleTime: LEGAL_STALE_MS });
}

function docsFor(data: LegalDocuments | undefined, lang: Lang) {
  return data?.documents?.[lang];
}

function LegalBody({ doc, height, scrollRef, onScroll }: { doc: LegalDocument | undefined; height: number; scrollRef?: RefObject<HTMLDivElement | null>; onScroll?: () => void }) {
  const t = useTexts();
  return (
    <div ref={scrollRef} onScroll={onScroll} className="overflow-y-auto pr-2 text-[13px] leading-relaxed text-gray-300 select-text" style={{ height }} data-testid="legal-body">
      {!doc ? (
        <p className="text-gray-500">{t.legalLoading}</p>
      ) : (
        <>
          {doc.updated && <p className="text-[12px] text-gray-500">{t.legalUpdated(doc.updated)}</p>}
          {doc.note && <div className="mt-3 rounded-lg border border-white/10 bg-white/5 p-3 text-[12px]">{doc.note}</div>}
          {(doc.sections ?? []).map((s, i) => (
            <section key={i} className="mt-4">
              {s.heading && <h3 className="font-semibold text-white">{s.heading}</h3>}
              {paragraphsOf(s).map((p, j) =>
                p.startsWith('• ') ? (
                  <p key={j} className="mt-1 pl-4 -indent-3">
                    {p}
                  </p>
                ) : (
                  <p key={j} className="mt-1">
                    {p}
                  </p>
                ),
              )}
            </section>
          ))}
        </>
      )}
    </div>
  );
}

/** Switching documents scrolls the body back to the top. */
function DocSwitch({
  value,
  onChange,
  docs,
  body,
}: {
  value: LegalDoc;
  onChange: (d: LegalDoc) => void;
  docs: Record<LegalDoc, LegalDocument | undefined> | undefined;
  body: RefObject<HTMLDivElement | null>;
}) {
  const t = useTexts();
  return (
    <Segmented
      size="sm"
      value={value}
      onChange={(d) => {
        onChange(d);
        if (body.current) body.current.scrollTop = 0;
      }}
      options={[
        { value: 'terms', label: docs?.terms?.title ?? t.termsTermsLink },
        { value: 'privacy', label: docs?.privacy?.title ?? t.termsPrivacyLink },
      ]}
    />
  );
}

/** The legal documents of the UI language with a switch between them. */
export function LegalViewer({ initial = 'terms', height = 408 }: { initial?: LegalDoc; height?: number }) {
  const lang = useLang();
  const legal = useLegal();
  const [doc, setDoc] = useState<LegalDoc>(initial);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => setDoc(initial), [initial]);
  const docs = docsFor(legal.data, lang);
  return (
    <div className="flex flex-col gap-3">
      <DocSwitch value={doc} docs={docs} body={box} onChange={setDoc} />
      <LegalBody doc={docs?.[doc]} height={height} scrollRef={box} />
    </div>
  );
}

/** The legal documents dialog of the sign-in screen's links. */
export function LegalDialog({ doc, onClose }: { doc: LegalDoc | undefined; onClose: () => void }) {
  return (
    <Modal open={doc !== undefined} onClose={onClose} bare panelClassName="max-w-xl" contentClassName="p-6 pt-10">
      {doc && <LegalViewer initial={doc} />}
    </Modal>
  );
}

/** Blocks the signed-in screens until the current agreement and privacy policy are accepted. */
export function AcceptanceDialog() {
  const t = useTexts();
  const lang = useLang();
  const client = useQueryClient();
  const session = useSession();
  const profile = useQuery({ queryKey: keys.profile, queryFn: service.me, enabled: !!session, initialData: session?.renter, initialDataUpdatedAt: 0 });
  const open = !!session && !!profile.data && profile.data.termsAcceptanceRequired !== false;
  const wasOpen = useRef(false);
  useEffect(() => {
    if (wasOpen.current && !open) void client.invalidateQueries();
    wasOpen.current = open;
  }, [open, client]);
  if (!open) return null;
  return <AcceptanceBody lang={lang} t={t} />;
}

function AcceptanceBody({ lang, t }: { lang: Lang; t: ReturnType<typeof useTexts> }) {
  const client = useQueryClient();
  const legal = useQuery({ queryKey: keys.legal, queryFn: service.legal as () => Promise<LegalDocuments>, staleTime: LEGAL_STALE_MS });
  const [doc, setDoc] = useState<LegalDoc>('terms');
  const [reading, setReading] = useState({ fraction: 0, read: false });
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | undefined>();
  const box = useRef<HTMLDivElement>(null);
  const docs = docsFor(legal.data, lang);
  const measure = () => {
    const el = box.current;
    if (!el || doc !== 'terms' || !docs?.terms) return;
    const now = readingOf(el.scrollTop, el.clientHeight, el.scrollHeight);
    setReading((r) => ({ fraction: r.read ? 1 : now.fraction, read: r.read || now.read }));
  };
  useLayoutEffect(() => {
    measure();
    const el = box.current;
    if (!el) return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [doc, docs?.terms]);

  const accept = async () => {
    if (!legal.data || !docs?.terms || !docs.privacy) return;
    setSending(true);
    setError(undefined);
    try {
      const p = await service.acceptLegal(legal.data.version, lang, { terms: docs.terms.sha256, privacy: docs.privacy.sha256 });
      client.setQueryData<Profile>(keys.profile, p);
      const s = getSession();
      if (s) void setSession({ ...s, renter: p });
    } catch (e) {
      if (e instanceof ApiError && e.code === 'legal_version_mismatch') {
        setReading({ fraction: 0, read: false });
        if (box.current) box.current.scrollTop = 0;
        setDoc('terms');
        void legal.refetch();
        setError(t.onboardingStale);
      } else setError(e instanceof Error ? e.message : String(e));
    } finally {
      setSending(false);
    }
  };

  return (
    <Modal open dismissible={false} onClose={() => {}} title={t.onboardingTitle} subtitle={t.onboardingStepTerms} panelClassName="max-w-xl">
      {legal.isError && !legal.data ? (
        <p className="text-[13px] text-amber-200" data-testid="legal-offline">
          {t.legalOffline}
        </p>
      ) : (
        <div className="flex flex-col gap-3" data-testid="acceptance">
          <DocSwitch value={doc} docs={docs} body={box} onChange={setDoc} />
          <LegalBody doc={docs?.[doc]} height={408} scrollRef={box} onScroll={measure} />
          <div className="h-1 overflow-hidden rounded bg-white/10">
            <div className="h-full bg-cyan-400 transition-[width]" style={{ width: `${Math.round(reading.fraction * 100)}%` }} data-testid="reading-bar" />
          </div>
          {error && (
            <p role="alert" className="text-[12px] text-amber-300">
              {error}
            </p>
          )}
          <Button disabled={!reading.read || !docs?.terms || !docs.privacy || sending} onClick={() => void accept()}>
            {sending ? t.onboardingAccepting : reading.read ? t.onboardingAccept : t.onboardingScrollHint}
          </Button>
        </div>
      )}
    </Modal>
  );
}
