import {
  createRootRoute,
  createRoute,
  createRouter,
  Outlet,
  redirect,
  useRouter,
  type ErrorComponentProps,
} from '@tanstack/react-router';
import { getSession, subscribeSession } from '../session/session';
import { takeFirstMachine } from './config';
import { LoginScreen } from '../screens/LoginScreen';
import { SignedInShell } from '../screens/SignedInShell';
import { CatalogueScreen } from '../screens/CatalogueScreen';
import { MachineScreen } from '../screens/MachineScreen';
import { LoadFailure } from '../components/ui';
import { useTexts } from '../i18n/texts';
import { PERIODS, type Period } from '../api/records';

function RouteError({ reset }: ErrorComponentProps) {
  const t = useTexts();
  const router = useRouter();
  return (
    <div className="flex h-screen items-center justify-center">
      <LoadFailure
        title={t.pageFailed}
        onRetry={() => {
          reset();
          void router.invalidate();
        }}
      />
    </div>
  );
}

const rootRoute = createRootRoute({ component: () => <Outlet /> });

const loginRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: '/login',
  beforeLoad: () => {
    if (getSession()) throw redirect({ to: '/' });
  },
  component: LoginScreen,
});

const appRoute = createRoute({
  getParentRoute: () => rootRoute,
  id: 'app',
  beforeLoad: () => {
    if (!getSession()) throw redirect({ to: '/login' });
  },
  component: SignedInShell,
});

const catalogueRoute = createRoute({
  getParentRoute: () => appRoute,
  path: '/',
  beforeLoad: () => {
    const machineId = takeFirstMachine();
    if (machineId) throw redirect({ to: '/machines/$machineId', params: { machineId }, replace: true });
  },
  component: CatalogueScreen,
});

export interface MachineSearch {
  period?: Period;
}

const machineRoute = createRoute({
  getParentRoute: () => appRoute,
  path: '/machines/$machineId',
  validateSearch: (search: Record<string, unknown>): MachineSearch =>
    PERIODS.includes(search.period as Period) ? { period: search.period as Period } : {},
  component: MachineScreen,
});

// The shell opens the page by its file name; it stands for the root of the route tree.
const pageFileRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: '/index.html',
  beforeLoad: () => {
    throw redirect({ to: '/', replace: true });
  },
});

const routeTree = rootRoute.addChildren([
  loginRoute,
  pageFileRoute,
  appRoute.addChildren([catalogueRoute, machineRoute]),
]);

export function createAppRouter() {
  const router = createRouter({ routeTree, defaultErrorComponent: RouteError });
  // Guards run again whenever the session appears or goes.
  subscribeSession(() => void router.invalidate());
  return router;
}

export type AppRouter = ReturnType<typeof createAppRouter>;

declare module '@tanstack/react-router' {
  interface Register {
    router: AppRouter;
  }
}
