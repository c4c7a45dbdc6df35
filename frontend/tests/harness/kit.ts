import '../../src/styles/tokens.css';
import '../../src/styles/base.css';
import '../../src/styles/motion.css';
import { createApp } from 'vue';
import { startAppearance } from '../../src/theme/appearance';
import KitGallery from './KitGallery.vue';

startAppearance();
createApp(KitGallery).mount('#app');
