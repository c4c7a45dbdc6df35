// The application itself, started by main.ts once the frame is on screen.
import { createApp } from 'vue';
import App from './App.vue';
import { startAppearance } from './theme/appearance';

startAppearance();
createApp(App).mount('#app');
