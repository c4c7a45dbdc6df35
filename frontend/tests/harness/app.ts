// The real frame, with its store reachable from the tests so they can edit drafts and start saves.
import '../../src/styles/tokens.css';
import '../../src/styles/base.css';
import '../../src/styles/motion.css';
import { createApp } from 'vue';
import App from '../../src/App.vue';
import * as store from '../../src/state/store';
import { startAppearance } from '../../src/theme/appearance';

(window as unknown as { __brivel: typeof store }).__brivel = store;
startAppearance();
createApp(App).mount('#app');
