import './styles.css';
import { boot } from './app/boot';
import { logError } from './app/log';

boot().catch((err) => logError(`[pelsar] açılış durdu: ${err instanceof Error ? err.message : String(err)}`));
