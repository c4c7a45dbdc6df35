import './styles/tokens.css';
import './styles/base.css';
import './styles/motion.css';
import { createApp } from 'vue';
import App from './App.vue';
import { startAppearance } from './theme/appearance';

startAppearance();
createApp(App).mount('#app');
